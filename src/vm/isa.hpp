// The interpreter is compiled once per instruction-set level (a portable build and, on
// x86-64, one for AVX2 machines). Everything a build defines lives in a namespace
// named after its level, so the builds never share a symbol.
#pragma once

#ifndef TARQUIL_ISA
#define TARQUIL_ISA isa_baseline
#endif
