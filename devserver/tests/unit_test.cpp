#include "test_client.h"
