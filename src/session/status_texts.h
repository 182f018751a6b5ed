#pragma once

namespace zarqo {

// The fixed English text of a result code or terminal status word, or null
// when the code has none.
const char* StatusText(int code);

// Zarqo_comErrorCodeScript: copies the text (or "Unknown") with its NUL;
// 1 when the code is known.
int ErrorCodeScript(int code, char* text);

}  // namespace zarqo
