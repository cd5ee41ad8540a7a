// What a thread does between two looks at a word another thread will
// change soon: the processor's spin-wait hint, which lets its sibling
// hardware thread run and ends the loop without a memory-order stall.
#ifndef TALVEN_HOSTKIT_CPU_RELAX_H
#define TALVEN_HOSTKIT_CPU_RELAX_H

namespace talven::hostkit {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace talven::hostkit

#endif
