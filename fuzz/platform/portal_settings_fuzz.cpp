// The desktop's settings portal as the program hears it: the answer to Read,
// of type (v), and the SettingChanged signal's parameters, of type (ssv). The
// bytes are taken as a serialised GVariant of that type, in normal form, as
// GDBus hands over a message's body. A colour scheme read is 0, 1 or
// 2; a signal yields one only when it names the colour-scheme setting.
//
// Input: one byte choosing the message (even: Read's answer, odd:
// SettingChanged), then the serialised value.
#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/settings_portal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool signal = (data[0] & 1) != 0;
  const GVariantType* type = G_VARIANT_TYPE(signal ? "(ssv)" : "(v)");
  // A copy of its own, so that GLib may keep it as long as the value lives.
  gpointer bytes = g_memdup2(data + 1, size - 1);
  GVariant* value =
      g_variant_ref_sink(g_variant_new_from_data(type, bytes, size - 1, FALSE, g_free, bytes));
  // GDBus hands over only values in normal form. Other inputs are skipped
  // rather than brought to normal form: g_variant_get_normal_form of GLib
  // 2.74.6 (Debian 12) keeps about 150 bytes per call, which would fill the
  // memory limit of a long run.
  if (!g_variant_is_normal_form(value)) {
    g_variant_unref(value);
    return 0;
  }

  std::optional<std::uint32_t> scheme;
  if (signal) {
    scheme = platform::detail::color_scheme_of_setting_changed(value);
    if (scheme) {
      const char* name_space = nullptr;
      const char* key = nullptr;
      g_variant_get(value, "(&s&s*)", &name_space, &key, nullptr);
      fuzz::require(std::string_view(name_space) == platform::detail::kAppearanceNamespace &&
                        std::string_view(key) == platform::detail::kColorSchemeKey,
                    "a scheme from another setting");
    }
  } else {
    scheme = platform::detail::color_scheme_of_read_reply(value);
  }
  fuzz::require(!scheme || *scheme <= 2, "a colour scheme beyond the known three");
  // Each decoder refuses the other's message: the types are checked, not assumed.
  const auto crossed = signal ? platform::detail::color_scheme_of_read_reply(value)
                              : platform::detail::color_scheme_of_setting_changed(value);
  fuzz::require(!crossed, "a scheme from a message of another type");
  g_variant_unref(value);
  return 0;
}
