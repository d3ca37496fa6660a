// The connection screen: what the shell says about the local service, one
// view per connection state. The token of a connection is never shown.

import { button, element } from "./dom.js";

const MODE_TEXT = {
  owned: "已连接本地服务",
  existing: "已连接现有后台",
  existing_unverified: "已连接版本未匹配的现有后台",
};

// Renders `state` into `container`. `choose(useExisting)` answers an
// installation check; it returns a promise whose rejection text is shown.
export function renderConnection(container, state, choose) {
  const view = element("section", "kt-connection");
  view.dataset.state = state.state;
  const status = element("p", "kt-connection__status");
  status.setAttribute("role", "status");
  status.setAttribute("aria-live", "polite");

  if (state.state === "connected") {
    view.append(element("h2", "kt-connection__title", MODE_TEXT[state.mode] || MODE_TEXT.owned));
    status.textContent = `服务 ${state.serviceId}`;
    view.append(status);
    container.replaceChildren(view);
    return;
  }

  view.append(element("h2", "kt-connection__title", state.title || ""));
  view.append(element("p", "kt-connection__message", state.message || ""));
  if (state.state === "connecting" || state.state === "recovering") {
    view.classList.add("kt-connection--busy");
    view.setAttribute("aria-busy", "true");
  }
  if (state.state === "ended" && state.code !== undefined) {
    view.append(element("p", "kt-connection__detail", `退出代码 ${state.code}`));
  }
  if (state.state === "installation_check") {
    if (state.version !== undefined) {
      view.append(element("p", "kt-connection__detail", `现有后台版本：${state.version}`));
    }
    const actions = element("div", "kt-actions");
    const answer = (useExisting) => {
      for (const control of actions.querySelectorAll("button")) {
        control.disabled = true;
      }
      choose(useExisting).catch((text) => {
        status.textContent = text;
        for (const control of actions.querySelectorAll("button")) {
          control.disabled = false;
        }
      });
    };
    actions.append(
      button("使用现有后台", () => answer(true), "kt-button kt-button--primary"),
      button("不使用", () => answer(false)),
    );
    view.append(actions);
  }
  view.append(status);
  container.replaceChildren(view);
}
