// The page's side of the desktop: commands and "desktop:" events through the
// shell's IPC bridge. Outside the desktop (a plain browser) there is no
// bridge, and every call reports that.

const bridge = window.__KESTRUNE_IPC__ || null;

export const inDesktop = bridge !== null;

// Calls a desktop command; rejects with the shell's own text.
export function invoke(command, args) {
  if (!bridge) {
    return Promise.reject("不在桌面程序中。");
  }
  return bridge.invoke(command, args === undefined ? {} : args);
}

// Follows a desktop event; the handler receives the payload.
export function listen(event, handler) {
  if (!bridge) {
    return Promise.resolve(() => {});
  }
  return bridge.listen(event, (message) => handler(message.payload));
}

// The shell's refusals are texts; anything else is shown by its message.
export function failureText(error) {
  if (typeof error === "string") {
    return error;
  }
  if (error && typeof error.message === "string") {
    return error.message;
  }
  return "操作失败。";
}
