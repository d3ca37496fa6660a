// First-paint theme: runs before the style sheet and the application load, so
// the first frame already has the stored theme and the matching background.
// Stored values may be missing, malformed or from an older build: anything
// that cannot be read falls back to the desktop's colour scheme.
(function () {
  "use strict";

  var BACKGROUND = { light: "#FCFCFD", dark: "#0E0E10" };
  var PREFERENCES = { system: true, light: true, dark: true };

  function readJson(key) {
    try {
      var raw = window.localStorage.getItem(key);
      return raw === null ? null : JSON.parse(raw);
    } catch (error) {
      return null;
    }
  }

  function asPreference(value) {
    if (typeof value !== "string") {
      return null;
    }
    var text = value.trim();
    return Object.prototype.hasOwnProperty.call(PREFERENCES, text) ? text : null;
  }

  // "kestrune:appearance": {"preference": "dark", ...} or the bare text.
  function fromAppearance(value) {
    if (value !== null && typeof value === "object") {
      return asPreference(value.preference);
    }
    return asPreference(value);
  }

  // "kestrune:preferences:v1": the appearance kept among the other preferences,
  // as {"appearance": {...} | "dark"} or {"theme": "dark"}.
  function fromPreferences(value) {
    if (value === null || typeof value !== "object") {
      return null;
    }
    return fromAppearance(value.appearance) || asPreference(value.theme);
  }

  function systemTheme() {
    try {
      return window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
    } catch (error) {
      return "light";
    }
  }

  var preference =
    fromAppearance(readJson("kestrune:appearance")) ||
    fromPreferences(readJson("kestrune:preferences:v1")) ||
    "system";
  var theme = preference === "system" ? systemTheme() : preference;

  var root = document.documentElement;
  root.setAttribute("data-theme", theme);
  root.setAttribute("data-theme-preference", preference);
  root.style.colorScheme = theme;

  var themeColor = document.querySelector('meta[name="theme-color"]');
  if (themeColor) {
    themeColor.setAttribute("content", BACKGROUND[theme]);
  }
})();
