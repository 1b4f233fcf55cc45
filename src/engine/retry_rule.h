// Whether a try that failed is worth another, for each kind of thing an
// update tries: one judgement, read side by side. How many tries and how
// far apart is Limits' (attempts, retryPause).
#pragma once

#include "host/error.h"

namespace korvex {

enum class Tried {
    file,         // a whole file's attempt
    chunkedFile,  // a chunked file's attempt (its chunks had their own tries)
    chunk,        // one chunk of a file being assembled
    form,   // a smaller form of an object (a patch, the compressed object)
};

bool worthAnotherTry(Tried what, const Error& failure);

}  // namespace korvex
