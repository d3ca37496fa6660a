// What the shell says about things dragged onto the window: a veil while
// something is dragged over it ("desktop:drop-hover"), the folder that was
// dropped ("desktop:drop-folder") and the outcome of a file drop
// ("desktop:drop-files"). Every text from the shell is shown as text.

import { button, element } from "./dom.js";

export function createDropView(host) {
  const veil = element("div", "kt-drop-veil");
  veil.hidden = true;
  veil.setAttribute("aria-hidden", "true");
  const veilText = element("p", "kt-drop-veil__text");
  veil.append(veilText);

  const outcome = element("section", "kt-drop");
  outcome.hidden = true;
  outcome.setAttribute("role", "status");
  outcome.setAttribute("aria-live", "polite");
  host.append(outcome, veil);

  function hover(payload) {
    if (!payload.active) {
      veil.hidden = true;
      return;
    }
    veilText.textContent =
      payload.kind === "folder" ? "松开以拖入文件夹" : `松开以拖入 ${payload.count} 个文件`;
    veil.hidden = false;
  }

  function show(title, body) {
    const close = button("关闭", () => {
      outcome.hidden = true;
      outcome.replaceChildren();
    });
    const heading = element("div", "kt-drop__heading");
    heading.append(element("h2", "kt-drop__title", title), close);
    outcome.replaceChildren(heading, ...body);
    outcome.hidden = false;
  }

  function list(title, items, className) {
    const part = element("div", "kt-drop__part");
    part.append(element("h3", "kt-drop__label", title));
    const lines = element("ul", `kt-drop__list ${className}`);
    for (const text of items) {
      lines.append(element("li", "", text));
    }
    part.append(lines);
    return part;
  }

  function folder(payload) {
    show("拖入的文件夹", [element("p", "kt-drop__path", payload.path)]);
  }

  function files(payload) {
    const parts = [];
    if (payload.workspaceFiles.length > 0) {
      parts.push(list("工作区文件", payload.workspaceFiles, "kt-drop__list--files"));
    }
    if (payload.uploaded.length > 0) {
      parts.push(list("已上传", payload.uploaded, "kt-drop__list--uploaded"));
    }
    if (payload.errors.length > 0) {
      const lines = payload.errors.map((error) =>
        error.name ? `${error.name}：${error.message}` : error.message,
      );
      parts.push(list("未能拖入", lines, "kt-drop__list--errors"));
    }
    show("拖入的文件", parts);
  }

  return { hover, folder, files };
}
