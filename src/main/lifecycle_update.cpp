#include "main/lifecycle_update.hpp"

namespace kestrune {

void apply_lifecycle_update(LifecycleContext& context, LifecycleUpdate update) {
  (void)context;
  (void)update;
}

}  // namespace kestrune
