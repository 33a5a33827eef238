#include "testsupport/clock.h"
