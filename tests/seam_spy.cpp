// The seam spy's wrappers (seam_spy.h): one per SEAM_FUNCTIONS line.
#include "seam_spy.h"

namespace seamspy {

namespace {

// Marks one seam call for as long as it lives. The hook runs first, so it sees counts and
// in_progress without this call.
struct InCall {
    explicit InCall(Call c)
    {
        if (before_call) before_call(c);
        counts[c]++;
        in_progress++;
    }
    ~InCall() { in_progress--; }
};

}  // namespace

#define SEAM_SPY_NAME(name, text, ret, params, args) text,
// Built from the same list as the wrappers, so a line added there also gets its name.
const char *const NAME[CALLS] = {SEAM_FUNCTIONS(SEAM_SPY_NAME)};
#undef SEAM_SPY_NAME
long counts[CALLS];
int in_progress;
void (*before_call)(Call) = nullptr;

}  // namespace seamspy

// With the linker's --wrap option, calls to OS_name land in __wrap_OS_name, and __real_OS_name is
// the wrapped function. The InCall object lives until that returns.
#define SEAM_SPY_WRAP(name, text, ret, params, args)                                               \
    extern "C" ret __real_OS_##name params;                                                        \
    extern "C" ret __wrap_OS_##name params                                                         \
    {                                                                                              \
        seamspy::InCall in(seamspy::name);                                                         \
        return __real_OS_##name args;                                                              \
    }
SEAM_FUNCTIONS(SEAM_SPY_WRAP)
#undef SEAM_SPY_WRAP
