// The body helpers of jsonio.h are templates over the records; the rules they rely on are
// base/record.h's. Nothing of this package is compiled here.
#include "internal/uploadapi/jsonio.h"
