#include "support/allocation_count.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#endif

namespace nolt::testing {
namespace {

thread_local AllocationCount* t_counting = nullptr;

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t size) {
    if (t_counting != nullptr) t_counting->seen(size);
}
void on_free(const volatile void*) {}

// Installed once for the program's life: the sanitizer cannot remove a hook.
bool hooked() {
    static const bool ok = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    return ok;
}
#else
bool hooked() { return false; }
#endif

}  // namespace

AllocationCount::AllocationCount(std::size_t min_size) : min_size_(min_size) {
    (void)hooked();
    t_counting = this;
}

AllocationCount::~AllocationCount() { t_counting = nullptr; }

bool AllocationCount::available() { return hooked(); }

}  // namespace nolt::testing
