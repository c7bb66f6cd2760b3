// The ignition window: exists only on Windows; elsewhere these do nothing.
#pragma once

// module: the library's module handle, which holds the window's dialog resource.
void ShowIgnitionDialog(void *module);
void HideIgnitionDialog();
// True where the ignition pin (1) can be read, through the ignition window.
bool ignition_pin_supported();
// The window's check box: whether the user says the ignition is on. Initially true.
bool ignition_is_on();
