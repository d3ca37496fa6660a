// The workbench shell view: boots from the desktop's state, shows the local
// service's connection, the appearance and window settings, answers the
// shell's close question and shows what was dragged onto the window. Outside
// the desktop it only shows the opening state.

import { failureText, inDesktop, invoke, listen } from "./desktop-bridge.js";
import { createCloseDialog } from "./close-dialog.js";
import { renderConnection } from "./connection-view.js";
import { createDropView } from "./drop-view.js";
import { element } from "./dom.js";
import { applyTheme, createSettings, resolveTheme } from "./settings-view.js";

const OPENING = { state: "connecting", title: "正在打开工作台", message: "正在核对本地服务与工作区。" };

function brandMark(src, className) {
  const image = element("img", `kt-mark ${className}`);
  image.src = src;
  image.alt = "";
  image.width = 72;
  image.height = 72;
  image.decoding = "async";
  return image;
}

function mountShell(root) {
  const shell = element("main", "kt-shell");
  const brand = element("div", "kt-brand");
  brand.append(
    brandMark("/brand/kestrune-mark.svg", "kt-mark--light"),
    brandMark("/brand/kestrune-mark-dark.svg", "kt-mark--dark"),
  );
  const heading = element("header", "kt-header");
  heading.append(brand, element("h1", "kt-title", "Kestrune"), element("p", "kt-subtitle", "研究工作台"));
  const connection = element("div", "kt-connection-host");
  const settings = element("div", "kt-settings-host");
  const notice = element("p", "kt-notice");
  notice.setAttribute("role", "alert");
  const windowState = element("footer", "kt-window-state");
  shell.append(heading, connection, settings, notice, windowState);
  root.replaceChildren(shell);
  return { shell, connection, settings, notice, windowState };
}

function showWindowState(view, state) {
  const root = document.documentElement;
  root.dataset.windowMaximized = String(state.maximized);
  root.dataset.windowFocused = String(state.focused);
  view.windowState.textContent = `${state.maximized ? "已最大化" : "窗口"} · ${state.focused ? "活动" : "未聚焦"}`;
}

async function bootDesktop(view) {
  let connection = OPENING;
  let bootstrap = null;
  let settings = null;
  const showError = (error) => {
    view.notice.textContent = failureText(error);
  };
  const chooseExisting = (useExisting) =>
    invoke("desktop_choose_existing_service", {
      promptId: connection.promptId,
      useExisting,
    }).catch((error) => {
      throw failureText(error);
    });

  function reportReady() {
    const appearance = settings ? settings.appearance : bootstrap.appearance;
    const args = {
      theme: resolveTheme(appearance.preference),
      themePreference: appearance.preference,
      uiZoom: appearance.zoom,
    };
    if (bootstrap.smoke) {
      args.smokeDomReady = true;
    }
    invoke("desktop_app_ready", args).catch(showError);
  }

  function showConnection(state) {
    const wasConnected = connection.state === "connected";
    connection = state;
    renderConnection(view.connection, state, chooseExisting);
    document.documentElement.dataset.connection = state.state;
    // A smoke run counts the page as rendered once it shows a live service.
    if (bootstrap && bootstrap.smoke && state.state === "connected" && !wasConnected) {
      reportReady();
    }
  }

  const closeDialog = createCloseDialog(view.shell, invoke);
  const dropView = createDropView(view.shell);
  // Listen before asking for the state, so no update falls in between.
  await Promise.all([
    listen("desktop:connection", showConnection),
    listen("desktop:prefs-changed", (payload) => settings && settings.prefsChanged(payload)),
    listen("desktop:window-state", (payload) => showWindowState(view, payload)),
    listen("desktop:close-requested", (payload) => closeDialog.ask(payload)),
    listen("desktop:close-cancelled", (payload) => closeDialog.cancelled(payload.requestId)),
    listen("desktop:drop-hover", (payload) => dropView.hover(payload)),
    listen("desktop:drop-folder", (payload) => dropView.folder(payload)),
    listen("desktop:drop-files", (payload) => dropView.files(payload)),
  ]);

  bootstrap = await invoke("desktop_bootstrap_state", {});
  document.documentElement.dataset.smoke = String(bootstrap.smoke);
  applyTheme(bootstrap.appearance.preference, resolveTheme(bootstrap.appearance.preference));
  showConnection(bootstrap.connection);
  showWindowState(view, { maximized: bootstrap.maximized, focused: document.hasFocus() });
  settings = createSettings(view.settings, invoke, bootstrap, showError);
  // The first content is in the document now. A hidden window gets no
  // animation frames, so the report does not wait for one.
  setTimeout(reportReady, 0);
}

const root = document.getElementById("root");
if (root) {
  const view = mountShell(root);
  renderConnection(view.connection, OPENING, () => Promise.resolve());
  if (inDesktop) {
    bootDesktop(view).catch((error) => {
      view.notice.textContent = failureText(error);
    });
  }
}
