/* Identifiers of the ignition window, shared by its resource script and its code. */
#pragma once

#define IDD_IGNITION 101
#define IDC_IGNITION 1001
