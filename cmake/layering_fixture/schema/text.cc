#include "schema/text.h"
