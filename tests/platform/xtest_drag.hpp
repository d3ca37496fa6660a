// Real drags of files for window tests under a virtual display: a drag source
// window (in a process of its own) that offers a text/uri-list, and a pointer
// moved and pressed through the X server's test extension, as a person's hand
// would.
//
// The test's side runs on the test's thread, which must be the GUI thread (the
// one that iterates the default main context). Link X11 and Xtst. An
// executable that includes this header becomes the drag source when started
// with KESTRUNE_XTEST_DRAG_SOURCE set (FileDragSource does that).
#pragma once

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Xlib's macros (None, Bool, Status, ...) clash with many headers: include
// this header after the others.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "main_loop_support.hpp"

namespace platform::test {

namespace xtest_drag_detail {

// The source runs in a process of its own, as a file manager would: the
// test's executable started again with this variable set ("x,y,side"). Its
// drags' contexts then live in that process, and the receiving side sees
// only its own, as it does with a real desktop (where the engine reuses the
// address of a finished drag's context for the next one).
inline constexpr const char* kSourceVariable = "KESTRUNE_XTEST_DRAG_SOURCE";

struct SourceProcess {
  GtkWidget* box = nullptr;
  std::vector<std::string> uris;
  int refuse = 0;  // data requests still to be refused
  std::string input;
  GMainLoop* loop = nullptr;
};

inline void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One command a line: "uris\t<uri>\t<uri>..." sets the URIs offered,
// "refuse <n>" makes the next n data requests fail; each is answered "ok".
inline void obey(SourceProcess& source, const std::string& line) {
  if (line.rfind("uris", 0) == 0) {
    source.uris.clear();
    std::size_t at = line.find('\t');
    while (at != std::string::npos) {
      const std::size_t next = line.find('\t', at + 1);
      source.uris.push_back(line.substr(at + 1, next == std::string::npos ? next : next - at - 1));
      at = next;
    }
  } else if (line.rfind("refuse ", 0) == 0) {
    source.refuse = std::atoi(line.c_str() + 7);
  }
  say("ok");
}

// Runs the source until its standard input closes; tells the test on its
// standard output: "mapped <x> <y>" (the centre, in root coordinates),
// "begin", "asked" (the data was asked for), "end".
inline int run_source_process(const char* geometry) {
  int x = 0, y = 0, side = 160;
  if (std::sscanf(geometry, "%d,%d,%d", &x, &y, &side) != 3) return 2;
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  SourceProcess source;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_window_set_default_size(GTK_WINDOW(window), side, side);
  source.box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), source.box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(source.box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(source.box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                  guint, gpointer self) {
                     auto* s = static_cast<SourceProcess*>(self);
                     say("asked");
                     if (s->refuse > 0) {
                       --s->refuse;
                       return;  // no data: the conversion fails
                     }
                     std::vector<gchar*> list;
                     for (auto& uri : s->uris) list.push_back(uri.data());
                     list.push_back(nullptr);
                     gtk_selection_data_set_uris(data, list.data());
                   }),
                   &source);
  g_signal_connect(source.box, "drag-begin",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("begin"); }),
                   nullptr);
  g_signal_connect(source.box, "drag-end",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("end"); }),
                   nullptr);
  gtk_widget_show_all(window);
  while (!gtk_widget_get_mapped(source.box)) gtk_main_iteration();
  int left = 0, top = 0;
  gdk_window_get_origin(gtk_widget_get_window(source.box), &left, &top);
  say("mapped " + std::to_string(left + gtk_widget_get_allocated_width(source.box) / 2) + " " +
      std::to_string(top + gtk_widget_get_allocated_height(source.box) / 2));

  source.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(
      0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      +[](gint fd, GIOCondition, gpointer self) -> gboolean {
        auto* s = static_cast<SourceProcess*>(self);
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
          g_main_loop_quit(s->loop);
          return G_SOURCE_REMOVE;
        }
        s->input.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = s->input.find('\n'); end != std::string::npos;
             end = s->input.find('\n')) {
          const std::string line = s->input.substr(0, end);
          s->input.erase(0, end + 1);
          obey(*s, line);
        }
        return G_SOURCE_CONTINUE;
      },
      &source);
  g_main_loop_run(source.loop);
  g_main_loop_unref(source.loop);
  gtk_widget_destroy(window);
  return 0;
}

// Every executable that includes this header turns into the source process
// when started with the variable set, before its main (and its tests) run.
inline const bool source_process_checked = [] {
  if (const char* geometry = std::getenv(kSourceVariable)) std::exit(run_source_process(geometry));
  return true;
}();

}  // namespace xtest_drag_detail

// A toplevel window of another process whose whole area starts a drag of the
// URIs it holds (as text/uri-list, copy); it answers a request for the data
// with the URIs current at that time. Made and used on the GUI thread: its
// news is read while the main context runs (spin_until).
class FileDragSource {
 public:
  // Left-top corner and side of the square window, in root coordinates.
  FileDragSource(int x, int y, int side = 160) {
    gchar** env = g_get_environ();
    const std::string geometry =
        std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(side);
    env = g_environ_setenv(env, xtest_drag_detail::kSourceVariable, geometry.c_str(), TRUE);
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    gchar* argv[] = {self, nullptr};
    started_ = self && g_spawn_async_with_pipes(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD,
                                                nullptr, nullptr, &pid_, &in_, &out_, nullptr,
                                                nullptr);
    g_free(self);
    g_strfreev(env);
    if (started_) fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  // Closing its input ends the source process; it is reaped here (killed
  // when it does not end within a few seconds).
  ~FileDragSource() {
    if (!started_) return;
    close(in_);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      g_usleep(10000);
    }
    close(out_);
    g_spawn_close_pid(pid_);
  }
  FileDragSource(const FileDragSource&) = delete;
  FileDragSource& operator=(const FileDragSource&) = delete;

  // The URIs of the next drags; false when the source did not take them.
  bool set_uris(const std::vector<std::string>& uris) {
    std::string line = "uris";
    for (const auto& uri : uris) line += "\t" + uri;
    return command(line);
  }
  // Local paths as file URIs (percent-encoded).
  bool set_paths(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> uris;
    for (const auto& path : paths) {
      gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      if (uri) uris.emplace_back(uri);
      g_free(uri);
    }
    return set_uris(uris);
  }
  // The next `count` requests for the data get none (the source fails them).
  bool refuse_data_requests(int count) { return command("refuse " + std::to_string(count)); }

  bool started() const { return started_; }
  bool mapped() {
    read_news();
    return mapped_;
  }
  // The window's centre in root coordinates; false before it is mapped.
  bool centre(int& x, int& y) {
    if (!mapped()) return false;
    x = centre_x_;
    y = centre_y_;
    return true;
  }
  // A drag of this source has begun and not ended yet.
  bool dragging() {
    read_news();
    return dragging_;
  }
  // Drags of this source that have ended (dropped or cancelled).
  int drags_ended() {
    read_news();
    return drags_ended_;
  }
  // Requests for the data so far.
  int data_requests() {
    read_news();
    return data_requests_;
  }

 private:
  bool command(const std::string& line) {
    if (!started_) return false;
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    const int awaited = ++commands_;
    return spin_until([&] {
      read_news();
      return answers_ >= awaited;
    });
  }
  void read_news() {
    if (!started_) return;
    char buffer[1024];
    ssize_t got = 0;
    while ((got = read(out_, buffer, sizeof buffer)) > 0) {
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t end = output_.find('\n'); end != std::string::npos; end = output_.find('\n')) {
      const std::string line = output_.substr(0, end);
      output_.erase(0, end + 1);
      if (line == "ok") {
        ++answers_;
      } else if (line == "begin") {
        dragging_ = true;
      } else if (line == "end") {
        dragging_ = false;
        ++drags_ended_;
      } else if (line == "asked") {
        ++data_requests_;
      } else if (std::sscanf(line.c_str(), "mapped %d %d", &centre_x_, &centre_y_) == 2) {
        mapped_ = true;
      }
    }
  }

  bool started_ = false;
  GPid pid_ = 0;
  int in_ = -1, out_ = -1;
  std::string output_;
  int commands_ = 0, answers_ = 0;
  bool mapped_ = false;
  int centre_x_ = 0, centre_y_ = 0;
  bool dragging_ = false;
  int drags_ended_ = 0;
  int data_requests_ = 0;
};

// The pointer of the X server, moved and pressed through the test extension.
// A drag: begin() on a source, hover() over the target until it reacts, then
// drop() there, or cancel_on() elsewhere so the target sees the drag leave.
class XTestDrag {
 public:
  // May be made before GTK is initialised: the display is looked up when used.
  XTestDrag() = default;
  ~XTestDrag() {
    if (pressed_) button(false);
  }
  XTestDrag(const XTestDrag&) = delete;
  XTestDrag& operator=(const XTestDrag&) = delete;

  // The server offers the test extension (false: nothing here can work).
  bool available() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(display(), &event, &error, &major, &minor) != 0;
  }

  void move(int x, int y) {
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XFlush(display());
    x_ = x;
    y_ = y;
    spin_for(std::chrono::milliseconds(4));
  }
  void button(bool pressed) {
    XTestFakeButtonEvent(display(), 1, pressed ? True : False, CurrentTime);
    XFlush(display());
    pressed_ = pressed;
    spin_for(std::chrono::milliseconds(10));
  }

  // Presses on the source and pulls the pointer out of it until the source's
  // drag has begun. A press that a loaded server delivered too late to start
  // the drag is released and made again. False when no attempt began the
  // drag; the button is then released.
  bool begin(FileDragSource& source) {
    int x = 0, y = 0;
    if (!spin_until([&] { return source.mapped() && source.centre(x, y); })) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!spin_until([&] { return !source.dragging(); })) return false;
      move(x, y);
      button(true);
      // GTK starts the drag once the pointer has moved past its threshold.
      int step = 0;
      const bool begun = spin_until(
          [&] {
            if (source.dragging()) return true;
            ++step;
            move(x - 4 * (step % 12), y);
            return source.dragging();
          },
          std::chrono::seconds(8));
      if (begun) return true;
      button(false);
      spin_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Glides to (x, y) in small steps, then keeps the pointer stirring there
  // until `arrived` holds: a drag source sends a new position only when the
  // pointer moves and the last one was answered.
  bool hover(int x, int y, const std::function<bool()>& arrived,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    glide(x, y);
    int turn = 0;
    return spin_until([&] {
      if (arrived()) return true;
      move(x + (++turn % 2), y);
      return arrived();
    }, limit);
  }

  // Releases the button where the pointer is, then waits until the source's
  // drag has ended and `settled` holds.
  bool drop(FileDragSource& source, const std::function<bool()>& settled = [] { return true; },
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    button(false);
    return spin_until([&] { return !source.dragging() && settled(); }, limit);
  }

  // Glides to (x, y), a spot where nothing takes drops (the bare root
  // window), and releases there: the drag is cancelled. (Released over the
  // source itself, GTK would not start the source's next drag.)
  bool cancel_on(FileDragSource& source, int x, int y,
                 const std::function<bool()>& settled = [] { return true; },
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    glide(x, y);
    move(x + 1, y);
    return drop(source, settled, limit);
  }

 private:
  static Display* display() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
  void glide(int to_x, int to_y) {
    const int from_x = x_, from_y = y_;
    const int steps = 12;
    for (int i = 1; i <= steps; ++i) {
      move(from_x + (to_x - from_x) * i / steps, from_y + (to_y - from_y) * i / steps);
    }
  }

  int x_ = 0, y_ = 0;
  bool pressed_ = false;
};

}  // namespace platform::test
