// No ignition window here: the ignition pin cannot be read.
#include "platform/ignition.h"

void ShowIgnitionDialog(void *) {}
void HideIgnitionDialog() {}

bool ignition_pin_supported() {
    return false;
}

bool ignition_is_on() {
    return true;
}
