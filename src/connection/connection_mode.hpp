// How the shell holds the service it is connected to.
#pragma once

namespace kestrune {

// Owned: this program started it. Existing: one that already ran, of this
// installation's build. ExistingUnverified: one that already ran, of another
// or an unverifiable build, kept because the page accepted it.
enum class ConnectionMode { Owned, Existing, ExistingUnverified };

}  // namespace kestrune
