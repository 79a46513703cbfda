#include "shr/pool_request.h"

ULONG ShrExecute(PSHVBLOCK pshv) { return RxiVariablePool(pshv); }
