// The shared library kr_orrin is linked from the whole internal library; its
// exported symbols are the kr_ functions declared in api/kr_orrin.h.
#include "api/kr_orrin.h"
