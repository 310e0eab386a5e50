// Stand-in under the column code's old include name while that code is being
// changed elsewhere; goes when the column code moves into the namespace.
#pragma once

#include "event/fields.h"

using namespace nimbrel;
