// The signing benchmarks' choice of Montgomery kernel from the command line.
#pragma once

#include <cstdio>
#include <string>

#include "crypto/montgomery1024.h"

namespace zarqo::bench {

// --kernel=NAME runs SignPrompt on that Montgomery kernel instead of the
// one the library selects (bench/run.sh times each kernel the processor
// runs this way).
inline bool ForceKernelFromArguments(int& argc, char** argv) {
  const std::string flag = "--kernel=";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(flag, 0) != 0) continue;
    const std::string name = argument.substr(flag.size());
    const zarqo::Montgomery1024Kernel* kernel = nullptr;
    for (unsigned k = 0; zarqo::AvailableMontgomery1024Kernel(k) != nullptr; ++k) {
      if (name == zarqo::AvailableMontgomery1024Kernel(k)->name) {
        kernel = zarqo::AvailableMontgomery1024Kernel(k);
      }
    }
    if (kernel == nullptr) {
      std::fprintf(stderr, "no kernel %s on this processor\n", name.c_str());
      return false;
    }
    zarqo::ForceMontgomery1024KernelForTesting(kernel);
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return true;
  }
  return true;
}

// --list-kernels prints the kernels this processor runs, one a line (the
// models in plain C++, which are never selected, left out).
inline bool ListedKernels(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--list-kernels") continue;
    for (unsigned k = 0; zarqo::AvailableMontgomery1024Kernel(k) != nullptr; ++k) {
      const std::string name = zarqo::AvailableMontgomery1024Kernel(k)->name;
      const std::string model = "_model";
      const bool isModel = name.size() > model.size() &&
                           name.compare(name.size() - model.size(), model.size(), model) == 0;
      if (!isModel) std::printf("%s\n", name.c_str());
    }
    return true;
  }
  return false;
}

}  // namespace zarqo::bench
