// Appearance and window settings: theme and zoom go to
// desktop_set_appearance, the close behaviour, always-on-top and keep-awake
// to desktop_set_window_prefs. The shell's answers and "desktop:prefs-changed"
// keep the controls in step with what is in force.

import { checkbox, element, select } from "./dom.js";

const PREFERENCE_OPTIONS = [
  ["system", "跟随系统"],
  ["light", "浅色"],
  ["dark", "深色"],
];
const ZOOM_OPTIONS = [0.8, 0.9, 1.0, 1.1, 1.25, 1.5].map((zoom) => [
  String(zoom),
  `${Math.round(zoom * 100)}%`,
]);
const CLOSE_OPTIONS = [
  ["ask", "关闭时询问"],
  ["tray", "关闭时最小化到托盘"],
  ["quit", "关闭时直接退出"],
];
const KEEP_AWAKE_OPTIONS = [
  ["off", "不阻止休眠"],
  ["auto", "助手运行时保持唤醒"],
  ["on", "始终保持唤醒"],
];
const APPEARANCE_KEY = "kestrune:appearance";

function systemTheme() {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  } catch (error) {
    return "light";
  }
}

export function resolveTheme(preference) {
  return preference === "system" ? systemTheme() : preference;
}

// Applies the theme to the document before the shell hears of it, so the
// page and the native background change together.
export function applyTheme(preference, resolved) {
  const root = document.documentElement;
  root.setAttribute("data-theme", resolved);
  root.setAttribute("data-theme-preference", preference);
  root.style.colorScheme = resolved;
  try {
    window.localStorage.setItem(APPEARANCE_KEY, JSON.stringify({ preference }));
  } catch (error) {
    // Storage may be unavailable; the shell keeps its own copy.
  }
}

export function createSettings(host, invoke, bootstrap, onError) {
  const appearance = { ...bootstrap.appearance };
  const panel = element("section", "kt-settings");
  panel.append(element("h2", "kt-settings__title", "设置"));

  function sendAppearance() {
    appearance.resolved = resolveTheme(appearance.preference);
    applyTheme(appearance.preference, appearance.resolved);
    return invoke("desktop_set_appearance", {
      preference: appearance.preference,
      resolved: appearance.resolved,
      uiZoom: appearance.zoom,
    }).catch(onError);
  }

  const theme = select("外观", PREFERENCE_OPTIONS, (value) => {
    appearance.preference = value;
    sendAppearance();
  });
  theme.input.value = appearance.preference;
  const zoom = select("界面缩放", ZOOM_OPTIONS, (value) => {
    appearance.zoom = Number(value);
    sendAppearance();
  });
  zoom.input.value = String(appearance.zoom);
  if (zoom.input.value !== String(appearance.zoom)) {
    const option = element("option", "", `${Math.round(appearance.zoom * 100)}%`);
    option.value = String(appearance.zoom);
    zoom.input.append(option);
    zoom.input.value = option.value;
  }

  function showPrefs(reply) {
    if (reply.alwaysOnTop !== undefined) {
      onTop.input.checked = reply.alwaysOnTop;
    }
    if (reply.closeBehavior !== undefined) {
      close.input.value = reply.closeBehavior;
    }
    if (reply.keepAwake !== undefined) {
      keepAwake.input.value = reply.keepAwake;
    }
  }

  function sendPrefs(change) {
    return invoke("desktop_set_window_prefs", change).then(showPrefs, (text) => {
      onError(text);
      // Show again what is in force after a refusal.
      return invoke("desktop_set_window_prefs", {}).then(showPrefs, () => {});
    });
  }

  const close = select("关闭窗口时", CLOSE_OPTIONS, (value) => sendPrefs({ closeBehavior: value }));
  const onTop = checkbox("窗口置顶", (checked) => sendPrefs({ alwaysOnTop: checked }));
  const keepAwake = select("防止休眠", KEEP_AWAKE_OPTIONS, (value) =>
    sendPrefs({ keepAwake: value }),
  );
  showPrefs({
    alwaysOnTop: bootstrap.alwaysOnTop,
    closeBehavior: bootstrap.closeBehavior.behavior,
    keepAwake: bootstrap.keepAwake,
  });
  if (!bootstrap.capabilities.keepAwake) {
    keepAwake.input.disabled = true;
    keepAwake.label.title = "此平台不支持防止休眠。";
  }
  // Closing hides to the tray only while a desktop shows the tray icon, and a
  // panel may start or stop at any time: the shell is asked again whenever
  // the window gains focus or is shown again (a window manager may show it
  // without focus).
  const toTray = close.input.querySelector('option[value="tray"]');
  const showTray = (capabilities) => {
    toTray.disabled = !capabilities.tray;
  };
  const askAgain = () => {
    invoke("desktop_bootstrap_state", {}).then((state) => showTray(state.capabilities), () => {});
  };
  showTray(bootstrap.capabilities);
  window.addEventListener("focus", askAgain);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") {
      askAgain();
    }
  });

  panel.append(theme.label, zoom.label, close.label, onTop.label, keepAwake.label);
  host.append(panel);

  // A page following the desktop re-resolves when the desktop switches.
  try {
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
      if (appearance.preference === "system") {
        sendAppearance();
      }
    });
  } catch (error) {
    // No media queries: the theme stays as resolved.
  }

  return {
    appearance,
    prefsChanged(payload) {
      showPrefs(payload);
    },
  };
}
