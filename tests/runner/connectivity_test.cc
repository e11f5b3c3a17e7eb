#include "runner_fixture.h"
