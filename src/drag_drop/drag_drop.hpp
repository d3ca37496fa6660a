// Files and folders dragged onto the main window from the desktop.
//
// The window layer's drag events become three page events: "desktop:drop-hover"
// while something is dragged over the window, "desktop:drop-folder" when one
// folder is dropped (the page offers to open it as a workspace), and
// "desktop:drop-files" with the outcome of a file drop. Files inside the
// current project's workspace are reported by their workspace-relative paths;
// other regular files are read, one at a time, and uploaded to the local
// service as attachments of the current project.
//
// Every drop batch runs on a worker thread of its own, at most two at once.
// Before each item and before its one event a batch checks that the program is
// not exiting, the page has not changed, the main window still shows the
// application's own page and a service is connected; when any of that fails
// it stops without a word to the page. Nothing here writes to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drag_drop/drop_context.hpp"
#include "platform/app.hpp"
#include "platform/ipc.hpp"
#include "platform/window.hpp"
#include "webview_policy/webview_policy.hpp"

namespace kestrune {

inline constexpr std::size_t kMaxDroppedPaths = 8;
inline constexpr std::uint32_t kMaxDropBatches = 2;
inline constexpr std::uint64_t kDropFileLimit = 26214400;  // 25 MiB; exactly this passes
inline constexpr std::chrono::seconds kDropUploadLimit{30};

inline constexpr std::string_view kDropHoverEvent = "desktop:drop-hover";
inline constexpr std::string_view kDropFilesEvent = "desktop:drop-files";
inline constexpr std::string_view kDropFolderEvent = "desktop:drop-folder";

inline constexpr std::string_view kDropBusy = "上一个拖放操作仍在处理中，请稍后再试。";
inline constexpr std::string_view kDropFolderUnresolved = "无法解析文件夹路径。";
inline constexpr std::string_view kDropSymlink = "不支持拖入符号链接。";
inline constexpr std::string_view kDropTooManyBefore = "一次最多拖入 ";
inline constexpr std::string_view kDropTooManyMiddle = " 个文件，已忽略其余 ";
inline constexpr std::string_view kDropTooManyAfter = " 个。";
inline constexpr std::string_view kDropNoContext = "当前页面暂不支持直接拖入文件，请先进入项目对话。";
inline constexpr std::string_view kDropNoMetadata = "无法读取文件信息。";
inline constexpr std::string_view kDropMixedFolder =
    "同时拖入多项时仅支持文件；打开工作区请单独拖入一个文件夹。";
inline constexpr std::string_view kDropNotRegular = "仅支持常规文件。";
inline constexpr std::string_view kDropTooLarge = "文件超过 25 MiB 大小限制。";
inline constexpr std::string_view kDropFileUnresolved = "无法解析文件路径。";
inline constexpr std::string_view kDropEmpty = "不支持上传空文件。";
inline constexpr std::string_view kDropUnreadable = "无法读取文件内容。";
inline constexpr std::string_view kDropNotReady = "本地服务或当前 Project 尚未就绪，无法上传附件。";

// What the current page accepts as dropped files; empty until the page says.
using DropContextCell = GuardedCell<std::optional<DropContext>>;

// Shared by the window-event handler, the drop-context command, the
// navigation hook and the drop workers. The first three cells are the ones
// the navigation hook and the lifecycle updates keep; the last two belong to
// drag and drop alone.
class DragDropState {
 public:
  // Raised by every navigation of the main web view; a batch stops once it
  // differs from the value seen when its drop arrived.
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation;
  // The current connection to the local service; empty while none.
  std::shared_ptr<ConnectionCell> connection;
  // The program's exiting flag.
  std::shared_ptr<std::atomic<bool>> exiting;
  std::shared_ptr<DropContextCell> context;
  // Batches being processed: never more than kMaxDropBatches.
  std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
};

// A state with an empty context and no batch in flight. Fails only by
// exhausting memory.
std::shared_ptr<DragDropState> new_drag_drop_state(
    std::shared_ptr<std::atomic<std::uint64_t>> page_generation,
    std::shared_ptr<ConnectionCell> connection, std::shared_ptr<std::atomic<bool>> exiting);

// Replaces the stored context (none clears it). A poisoned lock keeps the
// stored value and discards the new one.
void store_drop_context(DragDropState& state, std::optional<DropContext> context);

// Sends one event with its payload to the application's listeners. A failed
// emission is not the caller's concern.
using DropEmitter = std::function<void(const std::string& event, const platform::Json& payload)>;

// The window that received a drop and the emitter its events go out through.
// Weak: a batch must not keep a closed window alive; a window that is gone
// fails the guard.
struct DropWindow {
  std::weak_ptr<platform::Window> window;
  DropEmitter emit;
};

// The application's own emitter: application-wide events, errors ignored.
DropEmitter app_drop_emitter(const platform::App& app);

enum class DropKind { Files, Folder };

// "files", "folder".
std::string_view drop_kind_text(DropKind kind);

struct DropHoverPayload {
  bool active = false;
  std::optional<DropKind> kind;
  std::optional<std::uint64_t> count;
};

struct DropError {
  std::string name;  // empty for an error about the whole batch
  std::string message;
  friend bool operator==(const DropError&, const DropError&) = default;
};

struct DropFilesPayload {
  std::vector<std::string> workspace_files;
  std::vector<std::string> uploaded;
  std::vector<DropError> errors;
};

struct DropFolderPayload {
  std::string path;  // canonical and absolute
};

// Compact JSON, keys in this order: {"active","kind"?,"count"?},
// {"workspaceFiles","uploaded","errors":[{"name","message"}]}, {"path"}.
platform::Json to_json(const DropHoverPayload& payload);
platform::Json to_json(const DropFilesPayload& payload);
platform::Json to_json(const DropFolderPayload& payload);

void push_uploaded_path(DropFilesPayload& result, std::string path);
void push_drop_error(DropFilesPayload& result, std::string name, std::string_view message);

// What one worker gets, taken on the GUI thread when the drop arrives. The
// context is a copy: later changes do not reach a running batch.
struct DropBatch {
  DropWindow window;
  std::vector<std::filesystem::path> paths;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation;
  std::shared_ptr<std::atomic<bool>> exiting;
  std::shared_ptr<ConnectionCell> connection;
  std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
  std::optional<DropContext> context;
};

// True only when, tested in this order: the program is not exiting, the page
// generation is still `expected_generation`, the window exists and is "main",
// its URL can be read and is the application's own page, and the connection
// cell (not poisoned) holds a connection.
bool drop_still_current(const platform::Window* window, ConnectionCell& connection,
                        const std::atomic<bool>& exiting,
                        const std::atomic<std::uint64_t>& page_generation,
                        std::uint64_t expected_generation);

// GUI thread, once per drag event of the main window. An event that fails the
// guard is dropped whole. Enter tells the hover's kind and count (at most 8),
// Leave and Drop end it; a Drop with paths is admitted while fewer than two
// batches run and goes to a worker thread of its own, otherwise the page hears
// kDropBusy. Failing to start the worker is fatal ("failed to spawn thread").
void on_drag_drop_event(const DragDropState& state, const DropWindow& window,
                        const platform::window_event::DragDrop& event);

// A worker's body: processes the batch, then lowers its in-flight count, also
// when the processing failed half-way.
void drop_worker_thread(DropBatch batch);

// The worker's procedure: one "desktop:drop-folder" or "desktop:drop-files"
// event, or nothing when a guard fails. At most 8 paths are examined and at
// most one file's bytes are held at a time.
void process_dropped_paths(const DropBatch& batch);

// The name a dropped item goes by in errors and uploads: the last component
// of the path when it is a normal name, invalid UTF-8 replaced by U+FFFD;
// empty when there is none (a path ending in "..", the root, the empty path).
std::string dropped_item_name(const std::filesystem::path& path);

// "一次最多拖入 8 个文件，已忽略其余 <n - 8> 个。"
std::string too_many_paths_message(std::size_t dropped);

}  // namespace kestrune
