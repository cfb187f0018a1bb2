// The program: its one application object, built before the entry point runs.
#include "app/Application.h"

Application theApplication;
