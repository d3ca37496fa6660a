/* The yardstick for the desktop-shell layer: a bare WebKitGTK program with no
 * layer at all. One window with one web view, the bench page served from
 * memory under a custom scheme, and IPC as the layer does it (fetch POST to
 * ipc://localhost/<command>, answered with a JSON body), handled directly in
 * the scheme callback; events reach the page by script evaluation calling
 * the page's handler. It does what the layer bench does and nothing more,
 * so that the difference between the two is what the layer costs.
 *
 * Usage: kestrune-bench-bare [DATA_DIRECTORY]
 * With a directory, the web view keeps its website data there as the
 * program's main window does; without one, nothing is kept on disk. */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bench_page.h"
#include "bench_support.h"

#define APP_SCHEME "bench-app"
// The page is loaded from this origin in main, and finish_ipc names it in
// Access-Control-Allow-Origin, so the two must agree or the engine withholds every IPC answer from
// the page.
#define APP_ORIGIN "bench-app://localhost"

// State of one run, shared by the IPC callback and the window's destroy handler through the
// pointer each was registered with; it lives on main's stack, which stays valid because main ends
// in _exit and never returns.
typedef struct {
  long long main_entry_ns;
  gboolean first_call_seen;
  double start_to_first_call_ms;
  double main_to_first_call_ms;
  // Zero until the first timed ping; on_ipc_request uses that zero to tell the first ping, which
  // takes the CPU baselines, from the later ones, which each add a gap.
  long long last_ping_ns;
  long long first_ping_cpu_ns;
  double first_ping_helpers_cpu_ms;
  size_t ping_count;
  // One gap per timed ping after the first, so 1000 timed pings leave 999 gaps here.
  GArray* arrival_gaps_ms; /* double */
  // Set by the first non-ping request after at least one ping; after that, pings are still
  // answered but neither counted nor timed.
  gboolean pings_ended;
  long long pings_end_cpu_ns;
  double pings_end_helpers_cpu_ms;
  long long events_started_ns;
  // This and both peak fields start at -1, meaning "not taken yet"; that sentinel is how the
  // handlers keep only the first value.
  double first_event_batch_ms;
  double peak_after_first_round_mib;
  double peak_after_last_round_mib;
  WebKitWebView* view;
  // Starts at 1 and becomes 0 only on bench_report, so any other way out of the loop counts as a
  // failure.
  int exit_code;
} Bench;

/* ------------------------------------------------------------------------ */
/* The application's pages */

static void serve_bytes(WebKitURISchemeRequest* request, const unsigned char* data, size_t size,
                        const char* content_type) {
  // The stream wraps the compiled-in page bytes without copying them and with no free function,
  // which holds only because those arrays outlive every request.
  GInputStream* stream = g_memory_input_stream_new_from_data(data, (gssize)size, NULL);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, SOUP_STATUS_OK, NULL);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Any path other than the page and its script, or no path at all, is finished with a not-found
// error, so that every request gets an answer.
static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && (strcmp(path, "/") == 0 || strcmp(path, "/bench.html") == 0)) {
    serve_bytes(request, bench_page_html, bench_page_html_size, "text/html");
  } else if (path && strcmp(path, "/bench.js") == 0) {
    serve_bytes(request, bench_page_js, bench_page_js_size, "text/javascript");
  } else {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

/* ------------------------------------------------------------------------ */
/* IPC */

static void finish_ipc(WebKitURISchemeRequest* request, guint status, const char* body,
                       gboolean preflight) {
  const size_t size = strlen(body);
  // g_bytes_new copies the body, so callers may pass stack buffers such as the pong answer, which
  // ends with their call.
  GBytes* bytes = g_bytes_new(body, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, NULL);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every answer carries this header, errors and preflights included. The page and the IPC
  // endpoint are different origins, so without the header the page's fetch would fail instead of
  // seeing the status.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", APP_ORIGIN);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // A preflight also has to allow POST and the Content-Type header, since the page's POST sends
  // that header.
  if (preflight) {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers); /* takes the headers */
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

/* The request body as a NUL-terminated string (the engine hands it over from
 * memory, so reading does not block). */
static GString* read_body(WebKitURISchemeRequest* request) {
  // Always returns a string, empty when the request has no body, so callers can search body->str
  // without checking for NULL. Reading stops at the end of the stream or at the first error,
  // keeping what was read so far.
  GString* body = g_string_new(NULL);
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char chunk[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, NULL, NULL);
    if (n <= 0) break;
    g_string_append_len(body, chunk, n);
  }
  g_object_unref(stream);
  return body;
}

/* The number after "key": in a flat JSON object; FALSE when absent. */
static gboolean number_field(const char* json, const char* key, double* out) {
  // Matches the first occurrence of the key anywhere in the text, with no space allowed before the
  // value. Example: with {"n":42} and key "n", strtod reads 42 and moves past it, so the result is
  // TRUE; with {"n":null}, nothing is read, end stays at the start, and the result is FALSE.
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  const char* found = strstr(json, pattern);
  if (!found) return FALSE;
  char* end = NULL;
  *out = strtod(found + strlen(pattern), &end);
  return end != found + strlen(pattern);
}

/* The numbers of the array after "key":[ ; NULL when absent. */
static GArray* number_array(const char* json, const char* key) {
  // Reads numbers separated by commas until "]" or anything strtod cannot read. Since strtod skips
  // leading spaces, "[1.5, 2,3]" gives three values. "[]" gives an empty array rather than NULL,
  // and the caller frees the array.
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":[", key);
  const char* cursor = strstr(json, pattern);
  if (!cursor) return NULL;
  cursor += strlen(pattern);
  GArray* values = g_array_new(FALSE, FALSE, sizeof(double));
  while (*cursor && *cursor != ']') {
    char* end = NULL;
    double value = strtod(cursor, &end);
    if (end == cursor) break;
    g_array_append_val(values, value);
    cursor = end;
    if (*cursor == ',') ++cursor;
  }
  return values;
}

// Called through g_idle_add, so the loop stops on a later turn than the request that asked for it;
// returning G_SOURCE_REMOVE makes it run once.
static gboolean quit_loop(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  Bench* bench = data;
  // Taken before any handling, so the ping gaps measure arrivals and leave out this callback's own
  // work.
  const long long arrived_ns = bench_monotonic_ns();
  // The first request of any kind, a preflight included, fixes both first-call figures: one
  // counted from process creation, the other from main's entry.
  if (!bench->first_call_seen) {
    bench->first_call_seen = TRUE;
    bench->start_to_first_call_ms = bench_process_age_ms();
    bench->main_to_first_call_ms = (double)(arrived_ns - bench->main_entry_ns) / 1e6;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && strcmp(method, "OPTIONS") == 0) {
    finish_ipc(request, SOUP_STATUS_NO_CONTENT, "", TRUE);
    return;
  }
  if (!method || strcmp(method, "POST") != 0) {
    finish_ipc(request, SOUP_STATUS_BAD_REQUEST, "\"IPC calls must be POST requests\"", FALSE);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // "/bench_ping" gives "bench_ping"; a missing path or one without a leading slash gives "",
  // which falls through to "command not found".
  const char* command = path && path[0] == '/' ? path + 1 : "";
  GString* body = read_body(request);
  // The ping_count check keeps requests sent before any ping from closing an account that was
  // never opened.
  if (strcmp(command, "bench_ping") != 0 && bench->ping_count > 0 && !bench->pings_ended) {
    /* The first call after the pings closes their CPU account. */
    bench->pings_ended = TRUE;
    bench->pings_end_cpu_ns = bench_process_cpu_ns();
    bench->pings_end_helpers_cpu_ms = bench_children_cpu_ms();
  }

  if (strcmp(command, "bench_ping") == 0) {
    /* The pings of the memory rounds are answered, not timed. */
    if (!bench->pings_ended) {
      // Example: pings arriving at 100.0, 100.4 and 100.9 ms. The first takes the CPU baselines
      // and adds no gap; the next two add gaps of 0.4 and 0.5 ms.
      if (bench->last_ping_ns != 0) {
        double gap_ms = (double)(arrived_ns - bench->last_ping_ns) / 1e6;
        g_array_append_val(bench->arrival_gaps_ms, gap_ms);
      } else {
        bench->first_ping_cpu_ns = bench_process_cpu_ns();
        bench->first_ping_helpers_cpu_ms = bench_children_cpu_ms();
      }
      bench->last_ping_ns = arrived_ns;
      ++bench->ping_count;
    }
    double n = 0;
    // A missing or non-numeric n is answered with 400; otherwise n is echoed with no decimals, so
    // {"n":7} gets {"pong":7}.
    if (!number_field(body->str, "n", &n)) {
      finish_ipc(request, SOUP_STATUS_BAD_REQUEST, "\"bench_ping needs n\"", FALSE);
    } else {
      char answer[64];
      snprintf(answer, sizeof answer, "{\"pong\":%.0f}", n);
      finish_ipc(request, SOUP_STATUS_OK, answer, FALSE);
    }
  } else if (strcmp(command, "bench_emit") == 0) {
    double count = 0;
    (void)number_field(body->str, "count", &count);
    // The call is answered before any event is queued, and the clock starts after that. A missing
    // count, or a count of 0, queues no events.
    finish_ipc(request, SOUP_STATUS_OK, "null", FALSE);
    /* The page's handler called by script evaluation, once per event. */
    bench->events_started_ns = bench_monotonic_ns();
    // The cast truncates, so a count of 3.9 sends 3 events; focused alternates, starting with true
    // for event 0.
    for (long i = 0; i < (long)count; ++i) {
      char* script = g_strdup_printf(
          "window.__benchWindowState({\"maximized\":false,\"focused\":%s})",
          i % 2 == 0 ? "true" : "false");
      // Evaluation is asynchronous and takes no callback, so this loop only queues scripts. The
      // batch's end is known only when the page calls bench_events_done.
      webkit_web_view_evaluate_javascript(bench->view, script, -1, NULL, NULL, NULL, NULL, NULL);
      g_free(script);
    }
  } else if (strcmp(command, "bench_events_done") == 0) {
    // Only the first bench_events_done is timed, from the start of queuing to this request's
    // arrival; later batches are answered but not measured.
    if (bench->first_event_batch_ms < 0) {
      bench->first_event_batch_ms = (double)(arrived_ns - bench->events_started_ns) / 1e6;
    }
    finish_ipc(request, SOUP_STATUS_OK, "null", FALSE);
  } else if (strcmp(command, "bench_memory_mark") == 0) {
    // The first mark sets the first-round peak, and every later mark overwrites the last-round
    // one. With three marks, the reported growth is the third peak minus the first. VmHWM never
    // falls, so the growth is not negative.
    const double peak = bench_peak_rss_mib();
    if (bench->peak_after_first_round_mib < 0) {
      bench->peak_after_first_round_mib = peak;
    } else {
      bench->peak_after_last_round_mib = peak;
    }
    finish_ipc(request, SOUP_STATUS_OK, "null", FALSE);
  } else if (strcmp(command, "bench_report") == 0) {
    // Both CPU figures cover the interval from the first timed ping to the first non-ping request
    // after the pings, for this process and for its direct children respectively.
    const double ui_cpu_ms = (double)(bench->pings_end_cpu_ns - bench->first_ping_cpu_ns) / 1e6;
    const double helpers_cpu_ms = bench->pings_end_helpers_cpu_ms - bench->first_ping_helpers_cpu_ms;
    // With no samples array the report gets NULL and 0; firstCallAtMs keeps -1 when the page sent
    // none.
    GArray* samples = number_array(body->str, "samples");
    double first_call_at_ms = -1;
    (void)number_field(body->str, "firstCallAtMs", &first_call_at_ms);
    char extra[256];
    // These members are appended last to the report line; a peak whose mark never came prints as
    // -1.
    snprintf(extra, sizeof extra,
             "\"eventsMs\":%.1f,\"memPeakAfter100MiB\":%.2f,\"memPeakAfter10000MiB\":%.2f,"
             "\"memPeakGrowthMiB\":%.2f",
             bench->first_event_batch_ms, bench->peak_after_first_round_mib,
             bench->peak_after_last_round_mib,
             bench->peak_after_last_round_mib - bench->peak_after_first_round_mib);
    struct bench_report report = {
        .program = "bare",
        .start_to_first_call_ms = bench->start_to_first_call_ms,
        .main_to_first_call_ms = bench->main_to_first_call_ms,
        .first_call_at_ms = first_call_at_ms,
        .samples_ms = samples ? (double*)(void*)samples->data : NULL,
        .sample_count = samples ? samples->len : 0,
        .arrival_gaps_ms = (double*)(void*)bench->arrival_gaps_ms->data,
        .arrival_gap_count = bench->arrival_gaps_ms->len,
        .ui_cpu_ms = ui_cpu_ms,
        .helpers_cpu_ms = helpers_cpu_ms,
        .ping_count = bench->ping_count,
        .extra_json = extra,
    };
    // Sorts both the samples and arrival_gaps_ms in place; the samples array is freed only after
    // this call.
    bench_print_report(&report);
    if (samples) g_array_free(samples, TRUE);
    finish_ipc(request, SOUP_STATUS_OK, "null", FALSE);
    bench->exit_code = 0;
    // The quit is deferred, so the report's answer is finished inside this callback before the
    // loop is asked to stop.
    g_idle_add(quit_loop, NULL);
  } else if (strcmp(command, "bench_failed") == 0) {
    fprintf(stderr, "bench page failed: %s\n", body->str);
    finish_ipc(request, SOUP_STATUS_OK, "null", FALSE);
    // The page's failure text is printed exactly as it was sent; the run then ends with status 1.
    bench->exit_code = 1;
    g_idle_add(quit_loop, NULL);
  } else {
    finish_ipc(request, SOUP_STATUS_BAD_REQUEST, "\"command not found\"", FALSE);
  }
  g_string_free(body, TRUE);
}

/* ------------------------------------------------------------------------ */

static WebKitWebContext* make_web_context(const char* data_directory) {
  // Without a directory, the ephemeral context keeps nothing on disk. With one, website data and
  // cache go to its "data" and "cache" subdirectories; the manager reference is dropped once the
  // context holds it.
  if (!data_directory) return webkit_web_context_new_ephemeral();
  char* data = g_build_filename(data_directory, "data", NULL);
  char* cache = g_build_filename(data_directory, "cache", NULL);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, NULL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  g_free(data);
  g_free(cache);
  return context;
}

static void on_window_destroyed(GtkWidget* widget, gpointer data) {
  (void)widget;
  Bench* bench = data;
  // Reaches here when the window goes before the page reported, ending the loop with status 1.
  bench->exit_code = 1; /* closed before the page reported */
  gtk_main_quit();
}

int main(int argc, char** argv) {
  // Zeroing sets every counter and timestamp to "none yet"; the -1 sentinels below then override
  // the fields that need one.
  Bench bench = {0};
  bench.main_entry_ns = bench_monotonic_ns();
  bench.arrival_gaps_ms = g_array_new(FALSE, FALSE, sizeof(double));
  bench.exit_code = 1;
  bench.first_event_batch_ms = -1;
  bench.peak_after_first_round_mib = -1;
  bench.peak_after_last_round_mib = -1;
  // No session bus, whatever the session names: the figures must not depend
  // on the desktop's bus, nor on GTK and WebKit trying to start one.
  g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);

  // Without a display this fails, and the run ends before any engine or scheme is set up.
  if (!gtk_init_check(&argc, &argv)) {
    fputs("kestrune-bench-bare: no display\n", stderr);
    return 1;
  }
  const char* data_directory = argc > 1 ? argv[1] : NULL;
  // Created owner-only (0700), with any missing parents, before the context points its data and
  // cache there.
  if (data_directory) g_mkdir_with_parents(data_directory, 0700);

  WebKitWebContext* context = make_web_context(data_directory);
  // Both schemes are registered on the context before the view that uses it exists. The ipc
  // handler receives the Bench on main's stack.
  webkit_web_context_register_uri_scheme(context, APP_SCHEME, on_app_request, NULL, NULL);
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, &bench, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

  /* The same window as the program's main one: size, minimum, title, the
   * light background, shown at once. */
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrune");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GdkGeometry geometry = {.min_width = 390, .min_height = 540};
  gtk_window_set_geometry_hints(GTK_WINDOW(window), NULL, &geometry, GDK_HINT_MIN_SIZE);
  // The context is a construct-time property of the view, hence g_object_new rather than a later
  // setter.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  bench.view = WEBKIT_WEB_VIEW(view);
  const GdkRGBA background = {0xFC / 255.0, 0xFC / 255.0, 0xFD / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  // Connected before the window is shown, so a close at any point after showing is caught.
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &bench);
  gtk_widget_show(window);
  // Loading starts once the window is up; every IPC request, and so every measurement, follows
  // from the page.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), APP_ORIGIN "/bench.html");

  // Returns after quit_loop or on_window_destroyed stops the loop.
  gtk_main();
  /* Like the layer: no teardown of the engine on the way out. */
  fflush(NULL);
  // _exit skips atexit handlers and the engine's teardown, so the fflush above is what makes sure
  // the report line leaves stdio's buffer.
  _exit(bench.exit_code);
}
