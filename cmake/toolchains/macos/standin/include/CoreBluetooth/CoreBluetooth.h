// Stand-in, written for this project: the CoreBluetooth central-role interfaces the BLE layer
// uses, for builds without the system SDK. Declarations only; the system framework provides
// them. The numeric values are those of the documented enumerations.
#pragma once

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

// state compares against these names; scans and connections need PoweredOn (5).
typedef NSInteger CBManagerState;
enum {
    CBManagerStateUnknown = 0,
    CBManagerStateResetting = 1,
    CBManagerStateUnsupported = 2,
    CBManagerStateUnauthorized = 3,
    CBManagerStatePoweredOff = 4,
    CBManagerStatePoweredOn = 5,
};

// The properties are single bits that combine. A characteristic with 0x18 allows Write and Notify
// but not WriteWithoutResponse; test each flag with &.
typedef NSUInteger CBCharacteristicProperties;
enum {
    CBCharacteristicPropertyWriteWithoutResponse = 0x04,
    CBCharacteristicPropertyWrite = 0x08,
    CBCharacteristicPropertyNotify = 0x10,
};

// WithResponse writes are acknowledged through didWriteValueForCharacteristic; WithoutResponse
// writes get no such callback.
typedef NSInteger CBCharacteristicWriteType;
enum {
    CBCharacteristicWriteWithResponse = 0,
    CBCharacteristicWriteWithoutResponse = 1,
};

#ifdef __cplusplus
extern "C" {
#endif
// Dictionary keys: the first goes in the options of initWithDelegate:queue:options:, the second
// names the local name in the advertisementData passed to didDiscoverPeripheral.
extern NSString *const CBCentralManagerOptionShowPowerAlertKey;
extern NSString *const CBAdvertisementDataLocalNameKey;
#ifdef __cplusplus
}
#endif

// Forward declarations let the protocols below name these classes before their interfaces appear.
@class CBCentralManager, CBPeripheral, CBService, CBCharacteristic;

@interface CBUUID : NSObject <NSCopying>
+ (CBUUID *)UUIDWithString:(NSString *)text;
@end

@interface CBAttribute : NSObject
@property(readonly, nonatomic) CBUUID *UUID;
@end

@interface CBCharacteristic : CBAttribute
@property(readonly, nonatomic) CBCharacteristicProperties properties;
// value holds the bytes last read or notified, and is updated before
// didUpdateValueForCharacteristic is called.
@property(readonly, nonatomic) NSData *value;
@property(readonly) BOOL isNotifying;
@end

@interface CBService : CBAttribute
@property(readonly, nonatomic) NSArray<CBCharacteristic *> *characteristics;
// characteristics is filled only once discoverCharacteristics:forService: reports back through
// didDiscoverCharacteristicsForService.
@end

@protocol CBPeripheralDelegate <NSObject>
@optional
- (void)peripheral:(CBPeripheral *)peripheral didDiscoverServices:(NSError *)error;
- (void)peripheral:(CBPeripheral *)peripheral
    didDiscoverCharacteristicsForService:(CBService *)service
                                   error:(NSError *)error;
- (void)peripheral:(CBPeripheral *)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic *)characteristic
                              error:(NSError *)error;
- (void)peripheral:(CBPeripheral *)peripheral
    didWriteValueForCharacteristic:(CBCharacteristic *)characteristic
                             error:(NSError *)error;
// Each callback carries an NSError that is nil on success.
@end

@interface CBPeer : NSObject <NSCopying>
@end

@interface CBPeripheral : CBPeer
@property(weak, nonatomic) id<CBPeripheralDelegate> delegate;
@property(retain, readonly) NSString *name;
// The delegate is weak, so its owner must keep it alive; services is filled only after
// discoverServices reports back through didDiscoverServices.
@property(retain, readonly) NSArray<CBService *> *services;
- (void)discoverServices:(NSArray<CBUUID *> *)serviceUUIDs;
- (void)discoverCharacteristics:(NSArray<CBUUID *> *)characteristicUUIDs
                     forService:(CBService *)service;
- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic *)characteristic;
- (void)writeValue:(NSData *)data
    forCharacteristic:(CBCharacteristic *)characteristic
                 type:(CBCharacteristicWriteType)type;
- (NSUInteger)maximumWriteValueLengthForType:(CBCharacteristicWriteType)type;
// Data longer than maximumWriteValueLengthForType: for its write type must be split by the caller.
@end

@protocol CBCentralManagerDelegate <NSObject>
@required
- (void)centralManagerDidUpdateState:(CBCentralManager *)central;
// centralManagerDidUpdateState is called after init and on each state change; the optional
// callbacks below report scan results, connections and disconnections.
@optional
- (void)centralManager:(CBCentralManager *)central
    didDiscoverPeripheral:(CBPeripheral *)peripheral
        advertisementData:(NSDictionary<NSString *, id> *)advertisementData
                     RSSI:(NSNumber *)RSSI;
- (void)centralManager:(CBCentralManager *)central didConnectPeripheral:(CBPeripheral *)peripheral;
- (void)centralManager:(CBCentralManager *)central
    didFailToConnectPeripheral:(CBPeripheral *)peripheral
                         error:(NSError *)error;
- (void)centralManager:(CBCentralManager *)central
    didDisconnectPeripheral:(CBPeripheral *)peripheral
                      error:(NSError *)error;
@end

@interface CBManager : NSObject
@property(nonatomic, assign, readonly) CBManagerState state;
@end

@interface CBCentralManager : CBManager
- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary<NSString *, id> *)options;
- (void)scanForPeripheralsWithServices:(NSArray<CBUUID *> *)serviceUUIDs
                               options:(NSDictionary<NSString *, id> *)options;
- (void)stopScan;
- (void)connectPeripheral:(CBPeripheral *)peripheral
                  options:(NSDictionary<NSString *, id> *)options;
- (void)cancelPeripheralConnection:(CBPeripheral *)peripheral;
// Delegate callbacks run on the queue passed to initWithDelegate:queue:options:, or on the main
// queue when that queue is nil.
@end
