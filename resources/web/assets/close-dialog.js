// The close question: asked by the shell with "desktop:close-requested",
// acknowledged at once, answered with tray, quit or cancel, and withdrawn by
// "desktop:close-cancelled".

import { button, checkbox, element } from "./dom.js";

export function createCloseDialog(host, invoke) {
  let current = null;  // {requestId, node}

  function dismiss() {
    if (current) {
      current.node.remove();
      current = null;
    }
  }

  function respond(requestId, action, remember) {
    dismiss();
    invoke("desktop_respond_close", { requestId, action, remember }).catch(() => {});
  }

  function ask(request) {
    dismiss();
    // Acknowledge first: without it the shell decides by itself shortly.
    invoke("desktop_ack_close", { requestId: request.requestId }).catch(() => {});

    const node = element("div", "kt-dialog");
    node.setAttribute("role", "alertdialog");
    node.setAttribute("aria-modal", "true");
    const panel = element("div", "kt-dialog__panel");
    const title = element("h2", "kt-dialog__title", "要关闭 Kestrune 吗？");
    title.id = "kt-close-title";
    node.setAttribute("aria-labelledby", title.id);
    panel.append(title);
    if (request.activeAgents > 0) {
      panel.append(element("p", "", `仍有 ${request.activeAgents} 个助手在运行。`));
    }
    panel.append(
      element(
        "p",
        "kt-dialog__note",
        request.ownership === "attached"
          ? "本地服务并非由桌面启动，退出后它会继续运行。"
          : "退出会停止本地服务。",
      ),
    );
    const remember = checkbox("记住我的选择", () => {});
    panel.append(remember.label);
    const actions = element("div", "kt-actions");
    const id = request.requestId;
    if (request.trayAvailable) {
      actions.append(button("最小化到托盘", () => respond(id, "tray", remember.input.checked)));
    }
    actions.append(
      button("退出", () => respond(id, "quit", remember.input.checked), "kt-button kt-button--danger"),
      button("取消", () => respond(id, "cancel", false)),
    );
    panel.append(actions);
    node.append(panel);
    host.append(node);
    current = { requestId: id, node };
    actions.querySelector("button").focus();
  }

  function cancelled(requestId) {
    if (current && current.requestId === requestId) {
      dismiss();
    }
  }

  return { ask, cancelled };
}
