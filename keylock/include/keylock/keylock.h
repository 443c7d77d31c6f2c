#pragma once
// Everything a user of the keyboard lock engine needs.

#include "keylock/error.h"
#include "keylock/hook.h"
#include "keylock/platform.h"
