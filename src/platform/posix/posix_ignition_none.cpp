/*
 * The ignition dialog's show and hide do nothing here; both return at once.
 */
#include "platform/platform.h"

void ShowIgnitionDialog(void *) {}
void HideIgnitionDialog() {}
