#include "runner/cmd/cmd.h"
