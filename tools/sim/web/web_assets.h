// The page's files, embedded into the program at build time
// (embed_assets.cmake writes their definition from page/).
#pragma once

#include <cstddef>
#include <vector>

namespace zarqo::sim {

struct WebAsset {
  const char* path;  // as requested, "/index.html" for the page itself
  const char* contentType;
  const unsigned char* data;
  size_t size;
};

const std::vector<WebAsset>& WebAssets();

}  // namespace zarqo::sim
