/*
 * Turns paths dropped onto the main window into events for the page. Hover events are answered at
 * once on the calling thread, while a drop becomes a `DropBatch` handed to a detached worker that
 * checks each path, lists files inside the workspace by their relative path, uploads the others
 * through the service connection, and emits one result. The page generation, connection cell,
 * exiting flag, drop context cell and in-flight counter are shared through `shared_ptr`, so a
 * worker keeps them alive after the caller returns. A slot in the in-flight count is reserved
 * before the worker starts and given back by `InFlightRelease`, and the worker checks
 * `drop_still_current` again before each thing it emits.
 */
#include "drag_drop/drag_drop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "config/app_configuration.hpp"
#include "connection/encoding.hpp"
#include "connection/files.hpp"
#include "connection/service_client.hpp"
#include "launch_options/launch_options.hpp"
#include "platform/thread.hpp"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// Passed to `is_valid_identifier`. A project id that fails this check leaves `project_id` unset,
// so every file outside the workspace gets `kDropNotReady`.
constexpr std::size_t kProjectIdLimit = 128;

// One replacement character per maximal ill-formed subsequence, the way
// Unicode recommends (and lossy converters commonly do).
std::string lossy_utf8(std::string_view bytes) {
  // U+FFFD encoded as UTF-8.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // For E0, ED, F0 and F4 the second byte's range is narrowed, which refuses overlong forms,
    // surrogates and code points above U+10FFFF. Any later byte must be a plain continuation byte,
    // 80 to BF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Bytes 80 to C1 and F5 to FF cannot start a sequence, so each one becomes one replacement
    // character and only that byte is consumed.
    if (length == 0) {
      text += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    // Stops at the first byte outside its range. For "E2 82 41", E2 needs three bytes: 82 is
    // accepted, 41 breaks the loop, and "E2 82" becomes one replacement character.
    while (taken < length && i + taken < bytes.size()) {
      const unsigned char next = byte(i + taken);
      const unsigned char min = taken == 1 ? low : 0x80;
      const unsigned char max = taken == 1 ? high : 0xBF;
      if (next < min || next > max) break;
      ++taken;
    }
    if (taken == length) {
      text.append(bytes.substr(i, length));
    } else {
      text += kReplacement;
    }
    // Only the accepted bytes are consumed. The byte that broke the sequence (41 above) is read
    // again as a new lead, so it is copied as ASCII.
    i += taken;
  }
  return text;
}

// The entry itself, never what a final symbolic link points to.
std::optional<struct stat> entry_metadata(const fs::path& path) {
  struct stat metadata {};
  if (::lstat(path.c_str(), &metadata) != 0) return std::nullopt;
  return metadata;
}

// Resolves every symbolic link and fails on a missing path. The error-code overload reports a
// failure as nothing instead of throwing.
std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// The file's path below the workspace root, joined with "/", when it lies
// under the root by whole components and every remaining component is a
// non-empty UTF-8 name. Both paths are canonical.
std::optional<std::string> workspace_relative(const fs::path& file, const fs::path& root) {
  // Components are compared whole. With root "/w", "/w/a/b" gives "a/b", but "/wx/a" fails because
  // "wx" is not "w".
  auto at = file.begin();
  for (const fs::path& part : root) {
    // A trailing separator shows up as an empty last component.
    if (part.empty()) continue;
    if (at == file.end() || *at != part) return std::nullopt;
    ++at;
  }
  std::string relative;
  bool any = false;
  for (; at != file.end(); ++at) {
    const std::string& name = at->native();
    if (name.empty() || name == "." || name == ".." || name == "/" ||
        !is_valid_utf8(name)) {
      return std::nullopt;
    }
    if (any) relative += '/';
    relative += name;
    any = true;
  }
  // The root itself, or a file equal to it, has no components left and names no workspace file.
  if (!any) return std::nullopt;
  return relative;
}

// Reads the open file up to `limit` bytes, sized by the metadata's size so
// that a small file never costs the whole limit in memory; grows only when the
// file grew since. Nothing when a read fails.
std::optional<std::string> read_bounded(const UniqueFd& fd, std::uint64_t expected_size,
                                        std::size_t limit) {
  std::string bytes;
  std::size_t filled = 0;
  // One byte more than the expected size, so an unchanged file ends with a zero-byte read and no
  // growth. For a size of 10, capacity is 11, the first read fills 10 and the next returns 0.
  std::size_t capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(expected_size + 1, limit));
  bytes.resize(capacity);
  for (;;) {
    if (filled == capacity) {
      // Reaching the limit ends the read without waiting for the end of the file. The caller
      // passes one byte past its own limit so that it can see the file was too large.
      if (capacity >= limit) break;
      capacity = std::min(limit, capacity * 2);
      bytes.resize(capacity);
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, capacity - filled);
    if (got < 0) {
      // A read interrupted by a signal is retried; any other error gives nothing.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

bool batch_still_current(const DropBatch& batch) {
  // A window that has already been destroyed locks to null, which `drop_still_current` treats as
  // stale.
  const auto window = batch.window.window.lock();
  return drop_still_current(window.get(), *batch.connection, *batch.exiting,
                            *batch.page_generation, batch.generation);
}

void emit(const DropWindow& window, std::string_view event, const platform::Json& payload) {
  if (window.emit) window.emit(std::string(event), payload);
}

// The one outcome of a batch, sent only while the batch is still current.
void finish_with(const DropBatch& batch, const DropFilesPayload& result) {
  if (!batch_still_current(batch)) return;
  emit(batch.window, kDropFilesEvent, to_json(result));
}

// A poisoned lock gives nothing, so the batch is treated as having no context and reports
// `kDropNoContext`.
std::optional<DropContext> context_copy(DropContextCell& cell) {
  auto guard = cell.mutex.lock();
  if (guard.poisoned()) return std::nullopt;
  return cell.value;
}

std::optional<ServiceConnection> connection_copy(ConnectionCell& cell) {
  auto guard = cell.mutex.lock();
  if (guard.poisoned()) return std::nullopt;
  return cell.value;
}

// Lowers the in-flight count when the worker ends, however it ends.
class InFlightRelease {
 public:
  explicit InFlightRelease(std::shared_ptr<std::atomic<std::uint32_t>> count)
      : count_(std::move(count)) {}
  ~InFlightRelease() {
    // Checked because a moved-from or null count would otherwise be dereferenced.
    if (count_) count_->fetch_sub(1);
  }
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

// Examines one file of a multi-item (or single-file) drop and adds its
// outcome to the result.
void examine_file(const fs::path& path, const std::optional<fs::path>& root,
                  const std::optional<std::string>& project_id,
                  const std::optional<ServiceConnection>& connection, DropFilesPayload& result) {
  std::string name = dropped_item_name(path);
  const auto metadata = entry_metadata(path);
  // `lstat` judges the entry itself, so a link is refused as a link rather than being followed. A
  // directory among several items is refused as a mixed folder.
  if (!metadata) return push_drop_error(result, std::move(name), kDropNoMetadata);
  if (S_ISDIR(metadata->st_mode)) return push_drop_error(result, std::move(name), kDropMixedFolder);
  if (S_ISLNK(metadata->st_mode)) return push_drop_error(result, std::move(name), kDropSymlink);
  if (!S_ISREG(metadata->st_mode)) return push_drop_error(result, std::move(name), kDropNotRegular);
  const auto size = static_cast<std::uint64_t>(metadata->st_size);
  // The size from the metadata is checked first, so an oversized file is refused without opening
  // it.
  if (size > kDropFileLimit) return push_drop_error(result, std::move(name), kDropTooLarge);

  const auto canonical = canonical_path(path);
  if (!canonical) return push_drop_error(result, std::move(name), kDropFileUnresolved);
  // A workspace file is the page's own business: it is neither read nor sent.
  if (root) {
    // The workspace test comes before the empty test, so an empty file inside the workspace is
    // still listed.
    if (auto relative = workspace_relative(*canonical, *root)) {
      result.workspace_files.push_back(std::move(*relative));
      return;
    }
  }
  if (size == 0) return push_drop_error(result, std::move(name), kDropEmpty);

  // The bytes of this one file only; released before the next is read.
  std::string bytes;
  {
    auto file = open_regular_file(*canonical);
    if (!file) return push_drop_error(result, std::move(name), kDropUnreadable);
    // The file is read with a limit one byte higher, which lets a file that grew past the limit
    // since `lstat` be caught below.
    auto read = read_bounded(*file, size, kDropFileLimit + 1);
    if (!read) return push_drop_error(result, std::move(name), kDropUnreadable);
    bytes = std::move(*read);
  }
  // The file may have shrunk to nothing since its metadata was read.
  if (bytes.empty()) return push_drop_error(result, std::move(name), kDropEmpty);
  if (bytes.size() > kDropFileLimit) return push_drop_error(result, std::move(name), kDropTooLarge);
  if (!project_id || !connection) return push_drop_error(result, std::move(name), kDropNotReady);

  // A path with no usable name, such as one ending in "..", is uploaded under a fixed name. The
  // error list still uses the empty name.
  const std::string upload_name = name.empty() ? std::string("attachment") : name;
  auto uploaded = upload_attachment(*connection, *project_id, upload_name, bytes,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        kDropUploadLimit));
  if (uploaded.ok()) {
    push_uploaded_path(result, std::move(uploaded).value());
  } else {
    push_drop_error(result, std::move(name), uploaded.error());
  }
}

}  // namespace

// Shares the caller's generation, connection and exiting flag, and creates a fresh context cell
// and an in-flight count starting at 0.
std::shared_ptr<DragDropState> new_drag_drop_state(
    std::shared_ptr<std::atomic<std::uint64_t>> page_generation,
    std::shared_ptr<ConnectionCell> connection, std::shared_ptr<std::atomic<bool>> exiting) {
  auto state = std::make_shared<DragDropState>();
  state->page_generation = std::move(page_generation);
  state->connection = std::move(connection);
  state->exiting = std::move(exiting);
  state->context = std::make_shared<DropContextCell>();
  state->in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
  return state;
}

void store_drop_context(DragDropState& state, std::optional<DropContext> context) {
  // `previous` receives the old context through `std::exchange`, so the old value is destroyed at
  // the end of the function, after the guard is gone.
  std::optional<DropContext> previous;
  {
    auto guard = state.context->mutex.lock();
    // When the lock is poisoned, the new context is dropped and the old one stays.
    if (guard.poisoned()) return;
    previous = std::exchange(state.context->value, std::move(context));
  }
  // The old value is released outside the lock.
}

DropEmitter app_drop_emitter(const platform::App& app) {
  // The app is captured by value, and the result of its `emit` is ignored.
  return [app](const std::string& event, const platform::Json& payload) {
    (void)app.emit(event, payload);
  };
}

std::string_view drop_kind_text(DropKind kind) {
  return kind == DropKind::Folder ? "folder" : "files";
}

platform::Json to_json(const DropHoverPayload& payload) {
  platform::Json json = platform::Json::object();
  json["active"] = payload.active;
  // `kind` and `count` appear only when they are set.
  if (payload.kind) json["kind"] = std::string(drop_kind_text(*payload.kind));
  if (payload.count) json["count"] = *payload.count;
  return json;
}

platform::Json to_json(const DropFilesPayload& payload) {
  platform::Json json = platform::Json::object();
  // All three arrays are always present, even when they are empty.
  json["workspaceFiles"] = platform::Json::array();
  for (const auto& path : payload.workspace_files) json["workspaceFiles"].push_back(path);
  json["uploaded"] = platform::Json::array();
  for (const auto& path : payload.uploaded) json["uploaded"].push_back(path);
  json["errors"] = platform::Json::array();
  for (const auto& error : payload.errors) {
    platform::Json entry = platform::Json::object();
    entry["name"] = error.name;
    entry["message"] = error.message;
    json["errors"].push_back(std::move(entry));
  }
  return json;
}

platform::Json to_json(const DropFolderPayload& payload) {
  platform::Json json = platform::Json::object();
  json["path"] = payload.path;
  return json;
}

void push_uploaded_path(DropFilesPayload& result, std::string path) {
  result.uploaded.push_back(std::move(path));
}

void push_drop_error(DropFilesPayload& result, std::string name, std::string_view message) {
  result.errors.push_back(DropError{std::move(name), std::string(message)});
}

std::string dropped_item_name(const fs::path& path) {
  // The last component that is neither empty nor "." ("/a/b/" and "/a/b/."
  // both name b); a path ending in ".." names nothing.
  const std::string& text = path.native();
  std::string_view last;
  std::size_t start = 0;
  // Using `<=` visits the text after the last slash, even when it is empty. For "/a/b/." the parts
  // are "", "a", "b" and ".", and `last` ends as "b".
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return {};
  // Path bytes need not be UTF-8, so the name is made valid before it goes into JSON.
  return lossy_utf8(last);
}

std::string too_many_paths_message(std::size_t dropped) {
  // Called only when `dropped` exceeds `kMaxDroppedPaths`, so the subtraction gives the number of
  // paths left unexamined.
  return std::string(kDropTooManyBefore) + std::to_string(kMaxDroppedPaths) +
         std::string(kDropTooManyMiddle) + std::to_string(dropped - kMaxDroppedPaths) +
         std::string(kDropTooManyAfter);
}

bool drop_still_current(const platform::Window* window, ConnectionCell& connection,
                        const std::atomic<bool>& exiting,
                        const std::atomic<std::uint64_t>& page_generation,
                        std::uint64_t expected_generation) {
  if (exiting.load()) return false;
  if (page_generation.load() != expected_generation) return false;
  // Only the main window counts, and only while it shows an app URL and a service connection is
  // present.
  if (window == nullptr || window->label() != kMainWindowLabel) return false;
  const auto url = window->url();
  if (!url.ok() || !is_app_url(url.value())) return false;
  auto guard = connection.mutex.lock();
  return !guard.poisoned() && connection.value.has_value();
}

void on_drag_drop_event(const DragDropState& state, const DropWindow& target,
                        const platform::window_event::DragDrop& event) {
  using Kind = platform::window_event::DragDrop::Kind;
  // The generation is read before the check and carried into the batch, so a reload after this
  // point makes the batch stale.
  const std::uint64_t generation = state.page_generation->load();
  {
    const auto window = target.window.lock();
    if (!drop_still_current(window.get(), *state.connection, *state.exiting,
                            *state.page_generation, generation)) {
      return;
    }
  }
  switch (event.kind) {
    case Kind::Over:
      return;
    case Kind::Leave:
      emit(target, kDropHoverEvent, to_json(DropHoverPayload{}));
      return;
    case Kind::Enter: {
      if (event.paths.empty()) return;
      // The count is capped at the number of paths that will be examined.
      DropHoverPayload hover{true, DropKind::Files,
                             std::min<std::uint64_t>(event.paths.size(), kMaxDroppedPaths)};
      // A single directory shows as a folder with a count of 1. An entry that cannot be read keeps
      // the files hover.
      if (event.paths.size() == 1) {
        const auto metadata = entry_metadata(event.paths.front());
        if (metadata && S_ISDIR(metadata->st_mode)) {
          hover.kind = DropKind::Folder;
          hover.count = 1;
        }
      }
      emit(target, kDropHoverEvent, to_json(hover));
      return;
    }
    case Kind::Drop:
      break;
  }

  // A drop ends the hover first, even when no paths arrive.
  emit(target, kDropHoverEvent, to_json(DropHoverPayload{}));
  if (event.paths.empty()) return;

  // On failure, `compare_exchange_weak` reloads `running`, so the limit is checked again on each
  // retry. A spurious failure only costs another pass.
  std::uint32_t running = state.in_flight->load();
  for (;;) {
    if (running >= kMaxDropBatches) {
      DropFilesPayload busy;
      push_drop_error(busy, {}, kDropBusy);
      emit(target, kDropFilesEvent, to_json(busy));
      return;
    }
    if (state.in_flight->compare_exchange_weak(running, running + 1)) break;
  }

  // The batch copies the paths and takes a snapshot of the drop context as it is at the moment of
  // the drop.
  DropBatch batch{target,
                  event.paths,
                  generation,
                  state.page_generation,
                  state.exiting,
                  state.connection,
                  state.in_flight,
                  context_copy(*state.context)};
  auto started = platform::spawn_detached(
      [batch = std::move(batch)]() mutable { drop_worker_thread(std::move(batch)); });
  if (!started.ok()) platform::fatal("failed to spawn thread");
}

void drop_worker_thread(DropBatch batch) {
  // Built before the `try`, so its destructor runs on every way out of this function.
  const InFlightRelease release(batch.in_flight);
  try {
    process_dropped_paths(batch);
  } catch (...) {
    // A batch that failed half-way (memory exhausted) tells the page nothing;
    // its slot is given back all the same, so later drops are not blocked.
  }
}

void process_dropped_paths(const DropBatch& batch) {
  if (!batch_still_current(batch)) return;
  const std::size_t count = batch.paths.size();
  if (count == 0) return;

  // A single directory is sent as a folder event, but only when its canonical path is valid UTF-8.
  // A single symbolic link is refused here, before the context checks.
  if (count == 1) {
    const fs::path& path = batch.paths.front();
    std::string name = dropped_item_name(path);
    const auto metadata = entry_metadata(path);
    if (metadata && S_ISDIR(metadata->st_mode)) {
      const auto canonical = canonical_path(path);
      // Checked again because resolving the path touches the file system while the page may
      // change.
      if (!batch_still_current(batch)) return;
      if (!canonical || !is_valid_utf8(canonical->native())) {
        DropFilesPayload result;
        push_drop_error(result, std::move(name), kDropFolderUnresolved);
        emit(batch.window, kDropFilesEvent, to_json(result));
      } else {
        emit(batch.window, kDropFolderEvent, to_json(DropFolderPayload{canonical->native()}));
      }
      return;
    }
    if (metadata && S_ISLNK(metadata->st_mode)) {
      DropFilesPayload result;
      push_drop_error(result, std::move(name), kDropSymlink);
      finish_with(batch, result);
      return;
    }
  }

  DropFilesPayload result;
  // Too many paths adds a note, but the first `kMaxDroppedPaths` paths are still examined.
  if (count > kMaxDroppedPaths) push_drop_error(result, {}, too_many_paths_message(count));
  // A missing context, or one that does not allow attaching files, ends the batch with this single
  // error.
  if (!batch.context || !batch.context->can_attach_files) {
    push_drop_error(result, {}, kDropNoContext);
    finish_with(batch, result);
    return;
  }

  std::optional<fs::path> root;
  if (batch.context->workspace && !batch.context->workspace->empty()) {
    // When the root cannot be resolved, `root` stays empty and every file is treated as lying
    // outside the workspace.
    root = canonical_path(*batch.context->workspace);
  }
  std::optional<std::string> project_id;
  if (batch.context->project_id && is_valid_identifier(*batch.context->project_id, kProjectIdLimit)) {
    project_id = batch.context->project_id;
  }
  // A snapshot taken once for the whole batch. When the cell is poisoned or empty, files outside
  // the workspace are refused as not ready.
  const std::optional<ServiceConnection> connection = connection_copy(*batch.connection);

  const std::size_t examined = std::min(count, kMaxDroppedPaths);
  for (std::size_t i = 0; i < examined; ++i) {
    // A page that changed, a lost service or a quitting program ends the
    // batch here; what was gathered is not sent anywhere.
    if (!batch_still_current(batch)) return;
    examine_file(batch.paths[i], root, project_id, connection, result);
  }
  finish_with(batch, result);
}

}  // namespace kestrune
