/* Stand-in, written for this project: the registry names of serial devices. */
#pragma once

#define kIOSerialBSDServiceValue "IOSerialBSDClient"
#define kIOSerialBSDTypeKey "IOSerialBSDClientType"
#define kIOSerialBSDAllTypes "IOSerialStream"
#define kIOCalloutDeviceKey "IOCalloutDevice"
