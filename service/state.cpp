#include "service/state.h"

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
int pending_cmd = cmd_idle;
const char *shutter_status = nullptr;
