// The ignition window is not built yet.
#include "platform/platform.h"

void ShowIgnitionDialog(void *) {}
void HideIgnitionDialog() {}
