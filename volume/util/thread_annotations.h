// Clang thread-safety annotations; empty under other compilers. A clang build
// with -Wthread-safety checks that guarded members are touched under their lock.
#pragma once

#if defined(__clang__)
#define VANTREL_TSA(x) __attribute__((x))
#else
#define VANTREL_TSA(x)
#endif

#define GUARDED_BY(x) VANTREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VANTREL_TSA(pt_guarded_by(x))
#define REQUIRES(...) VANTREL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VANTREL_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTREL_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VANTREL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VANTREL_TSA(acquired_after(__VA_ARGS__))
