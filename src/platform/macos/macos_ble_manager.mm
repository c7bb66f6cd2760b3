// BLE on CoreBluetooth: BLEManager is the central and peripheral delegate and handles every
// event on its own serial queue; the ble_macos_ functions drive the one process-wide manager.
#include "platform/macos/macos_ble.h"

#include "common/copy_cut.h"

#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dispatch/dispatch.h>
#include <mutex>
#include <thread>

namespace {

const char QUEUE_NAME[] = "com.j2534.ble";
constexpr uint32_t STATE_WAIT_MS = 3000;
constexpr uint32_t STATE_STEP_MS = 50;
constexpr uint32_t RECONNECT_WAIT_MS = 10000;
constexpr uint32_t RECONNECT_STEP_MS = 100;
constexpr uint32_t WRITE_WAIT_MS = 5000;
constexpr NSUInteger DEFAULT_CHUNK = BLE_DEFAULT_CHUNK;
constexpr int RSSI_UNKNOWN = 127; // what CoreBluetooth reports when it has no level

std::atomic<uint32_t> g_resolve_wait_ms{60000};

// Lines to the system log, with the layer's prefix.
__attribute__((format(printf, 1, 2))) void ble_log(const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    NSLog(@"BLE: %s", text);
}

dispatch_time_t after_ms(uint32_t ms) {
    return dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(ms) * NSEC_PER_MSEC);
}

void sleep_ms(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Takes back signals that no waiter took (a completion that came after its wait ended).
void drain(dispatch_semaphore_t semaphore) {
    while (dispatch_semaphore_wait(semaphore, DISPATCH_TIME_NOW) == 0) {
    }
}

CBUUID *service_uuid() {
    return [CBUUID UUIDWithString:@"FFF0"];
}

CBUUID *rx_uuid() {
    return [CBUUID UUIDWithString:@"FFF1"];
}

CBUUID *tx_uuid() {
    return [CBUUID UUIDWithString:@"FFF2"];
}

// What a scan finds: the names advertised as a VCI's, in the order first seen.
bool scan_name_wanted(NSString *name) {
    if (name.length == 0) return false;
    unsigned short first = [name characterAtIndex:0];
    return first == 'N' || first == 'S' || first == 'C' || first == 'X';
}

int8_t scan_level(NSNumber *rssi) {
    int level = rssi ? rssi.intValue : RSSI_UNKNOWN;
    if (level == RSSI_UNKNOWN) return -100;
    return static_cast<int8_t>(level < -128 ? -128 : level > 127 ? 127 : level);
}

} // namespace

// One device seen by a scan.
@interface BLEFoundDevice : NSObject
@property(nonatomic, copy) NSString *name;
@property(nonatomic) int8_t rssi;
@end

@implementation BLEFoundDevice
@end

@interface BLEManager : NSObject <CBCentralManagerDelegate, CBPeripheralDelegate>
@property(nonatomic, strong) CBCentralManager *centralManager;
@property(atomic, strong) CBPeripheral *connectedPeripheral;
@property(atomic, strong) CBCharacteristic *txCharacteristic;
@property(atomic, strong) CBCharacteristic *rxCharacteristic;
@property(atomic, copy) NSString *targetNamePrefix;
@property(atomic) int connectionState;
@property(atomic) int lastError;
@property(atomic) int writeResult;
@property(atomic) BOOL writeCompleted;
@property(nonatomic, strong) dispatch_semaphore_t connectSemaphore;
@property(nonatomic, strong) dispatch_semaphore_t writeSemaphore;
@property(nonatomic, strong) dispatch_semaphore_t initSemaphore;
@property(nonatomic, strong) dispatch_semaphore_t scanSemaphore;
@property(atomic) BOOL bluetoothStateKnown;
@property(atomic) ble_connect_callback_t connectCallback;
@property(atomic) ble_write_callback_t writeCallback;
// The data callback and its context; set and used on the manager's queue only.
@property(nonatomic) ble_data_callback_t dataCallback;
@property(nonatomic) void *dataContext;
@property(atomic) BOOL autoReconnect;
@property(atomic) BOOL scanOnlyMode;
// Read and changed on the queue only.
@property(nonatomic, strong) NSMutableArray<BLEFoundDevice *> *foundDevices;
@property(nonatomic, strong) dispatch_queue_t queue;

- (void)onQueue:(dispatch_block_t)block;
- (BOOL)waitForBluetoothState:(uint32_t)timeoutMs;
- (int)openWithNamePrefix:(NSString *)prefix timeout:(uint32_t)timeoutMs;
- (void)close;
- (int)writeData:(const uint8_t *)data length:(uint16_t)length;
- (uint32_t)scanDevices:(ble_scan_entry_t *)entries
             maxDevices:(uint32_t)maxDevices
                timeout:(uint32_t)timeoutMs;
@end

static const void *const kQueueKey = &kQueueKey;

@implementation BLEManager

- (instancetype)init {
    if ((self = [super init])) {
        _connectSemaphore = dispatch_semaphore_create(0);
        _writeSemaphore = dispatch_semaphore_create(0);
        _initSemaphore = dispatch_semaphore_create(0);
        _scanSemaphore = dispatch_semaphore_create(0);
        _foundDevices = [NSMutableArray array];
        _queue = dispatch_queue_create(QUEUE_NAME, DISPATCH_QUEUE_SERIAL);
        dispatch_queue_set_specific(_queue, kQueueKey, (void *)kQueueKey, nullptr);
        NSDictionary *options = @{CBCentralManagerOptionShowPowerAlertKey : @YES};
        _centralManager = [[CBCentralManager alloc] initWithDelegate:self
                                                               queue:_queue
                                                             options:options];
    }
    return self;
}

- (void)dealloc {
    [self close];
}

// Runs the block on the manager's queue and waits for it (at once when already there).
- (void)onQueue:(dispatch_block_t)block {
    if (dispatch_get_specific(kQueueKey) == kQueueKey)
        block();
    else
        dispatch_sync(_queue, block);
}

- (BOOL)waitForBluetoothState:(uint32_t)timeoutMs {
    for (uint32_t waited = 0; !self.bluetoothStateKnown; waited += STATE_STEP_MS) {
        if (waited >= timeoutMs) {
            ble_log("waitForBluetoothState timeout after %u ms, state: %ld", timeoutMs,
                    static_cast<long>(self.centralManager.state));
            return NO;
        }
        dispatch_semaphore_wait(_initSemaphore, after_ms(STATE_STEP_MS));
    }
    return YES;
}

// Ends a failed or closed connection attempt: no scan, no peripheral, state 0.
- (void)dropPeripheral {
    self.autoReconnect = NO;
    [self onQueue:^{
      [self.centralManager stopScan];
      CBPeripheral *peripheral = self.connectedPeripheral;
      if (peripheral) {
          CBCharacteristic *rx = self.rxCharacteristic;
          if (rx && rx.isNotifying) [peripheral setNotifyValue:NO forCharacteristic:rx];
          [self.centralManager cancelPeripheralConnection:peripheral];
      }
      self.connectedPeripheral = nil;
      self.txCharacteristic = nil;
      self.rxCharacteristic = nil;
      self.connectionState = BLE_STATE_IDLE;
    }];
}

- (int)openWithNamePrefix:(NSString *)prefix timeout:(uint32_t)timeoutMs {
    if (![self waitForBluetoothState:STATE_WAIT_MS]) {
        ble_log("Timeout waiting for Bluetooth state");
        return BLE_MACOS_ERR_NOT_POWERED;
    }
    if (self.centralManager.state != CBManagerStatePoweredOn) {
        ble_log("Bluetooth not powered on, state: %ld",
                static_cast<long>(self.centralManager.state));
        return BLE_MACOS_ERR_NOT_POWERED;
    }
    if (self.connectionState != BLE_STATE_IDLE || self.connectedPeripheral) [self close];
    drain(_connectSemaphore);
    self.targetNamePrefix = prefix;
    self.scanOnlyMode = NO;
    self.lastError = 0;
    self.autoReconnect = YES;
    self.connectionState = BLE_STATE_SEARCHING;
    ble_log("Starting scan for device with prefix: %s", prefix.UTF8String);
    [self onQueue:^{
      [self.centralManager scanForPeripheralsWithServices:@[ service_uuid() ] options:nil];
    }];

    int result = [self awaitConnection:timeoutMs];
    if (result != 0) [self dropPeripheral];
    return result;
}

// The open's wait for the delegate methods: 0 once ready, else the failure's code.
- (int)awaitConnection:(uint32_t)timeoutMs {
    if (dispatch_semaphore_wait(_connectSemaphore, after_ms(timeoutMs)) != 0) {
        int state = self.connectionState;
        bool woken = false;
        if (state == BLE_STATE_CONNECTING || state == BLE_STATE_RESOLVED) {
            ble_log("Device found, waiting for pairing/service discovery (up to 60s)");
            woken =
                dispatch_semaphore_wait(_connectSemaphore, after_ms(g_resolve_wait_ms.load())) == 0;
        }
        if (!woken) {
            ble_log("Connection timeout (state=%d)", self.connectionState);
            return BLE_MACOS_ERR_TIMEOUT;
        }
    }
    // A failure the delegate reported (Bluetooth switched off) is no pairing disconnect.
    if (self.connectionState == BLE_STATE_IDLE && !self.connectedPeripheral &&
        self.lastError == 0) {
        ble_log("Disconnected after pairing, waiting for reconnect (up to 10s)");
        for (uint32_t waited = 0; self.connectionState != BLE_STATE_READY;
             waited += RECONNECT_STEP_MS) {
            if (waited >= RECONNECT_WAIT_MS) {
                ble_log("Reconnect after pairing failed (state=%d)", self.connectionState);
                return BLE_MACOS_ERR_CONNECT;
            }
            sleep_ms(RECONNECT_STEP_MS);
        }
    }
    self.autoReconnect = NO;
    int error = self.lastError;
    if (error != 0) {
        ble_log("Connection failed with error: %d", error);
        return error;
    }
    ble_log("Connected successfully");
    return 0;
}

- (void)close {
    [self dropPeripheral];
    ble_log("Disconnected");
}

- (int)writeData:(const uint8_t *)data length:(uint16_t)length {
    if (self.connectionState != BLE_STATE_READY) {
        ble_log("Not ready for write, state: %d", self.connectionState);
        return BLE_MACOS_ERR_NOT_READY;
    }
    CBCharacteristic *tx = self.txCharacteristic;
    CBPeripheral *peripheral = self.connectedPeripheral;
    if (!tx || !peripheral) {
        ble_log("TX characteristic not available");
        return BLE_MACOS_ERR_CHARACTERISTICS;
    }
    if (length == 0) return 0;
    if (!data) return BLE_MACOS_ERR_WRITE;
    CBCharacteristicWriteType type = (tx.properties & CBCharacteristicPropertyWriteWithoutResponse)
                                         ? CBCharacteristicWriteWithoutResponse
                                         : CBCharacteristicWriteWithResponse;
    NSUInteger chunk = [peripheral maximumWriteValueLengthForType:type];
    if (chunk == 0) chunk = DEFAULT_CHUNK;
    if (length > chunk)
        ble_log("Fragmenting %u bytes into chunks of %lu", length,
                static_cast<unsigned long>(chunk));
    for (uint32_t offset = 0; offset < length;) {
        uint32_t n = length - offset < chunk ? length - offset : static_cast<uint32_t>(chunk);
        NSData *value = [NSData dataWithBytes:data + offset length:n];
        if (type == CBCharacteristicWriteWithoutResponse) {
            [self onQueue:^{
              [peripheral writeValue:value forCharacteristic:tx type:type];
            }];
            if (ble_write_callback_t cb = self.writeCallback) cb(0);
        } else {
            drain(_writeSemaphore);
            self.writeCompleted = NO;
            [self onQueue:^{
              [peripheral writeValue:value forCharacteristic:tx type:type];
            }];
            if (dispatch_semaphore_wait(_writeSemaphore, after_ms(WRITE_WAIT_MS)) != 0 ||
                !self.writeCompleted) {
                ble_log("Write timeout at offset %u/%u", offset, length);
                return BLE_MACOS_ERR_TIMEOUT;
            }
            if (self.writeResult != 0) {
                ble_log("Write failed at offset %u/%u: %d", offset, length, self.writeResult);
                return BLE_MACOS_ERR_WRITE;
            }
        }
        offset += n;
    }
    return 0;
}

- (uint32_t)scanDevices:(ble_scan_entry_t *)entries
             maxDevices:(uint32_t)maxDevices
                timeout:(uint32_t)timeoutMs {
    if (!entries || maxDevices == 0) return 0;
    memset(entries, 0, sizeof *entries * maxDevices);
    [self waitForBluetoothState:STATE_WAIT_MS];
    if (self.centralManager.state != CBManagerStatePoweredOn) {
        ble_log("Bluetooth not powered on, state: %ld",
                static_cast<long>(self.centralManager.state));
        return 0;
    }
    drain(_scanSemaphore);
    [self onQueue:^{
      [self.foundDevices removeAllObjects];
      self.scanOnlyMode = YES;
    }];
    ble_log("Starting device scan for %u ms", timeoutMs);
    [self onQueue:^{
      [self.centralManager scanForPeripheralsWithServices:@[ service_uuid() ] options:nil];
    }];
    dispatch_semaphore_wait(_scanSemaphore, after_ms(timeoutMs));
    __block uint32_t found = 0;
    __block uint32_t copied = 0;
    [self onQueue:^{
      [self.centralManager stopScan];
      self.scanOnlyMode = NO;
      found = static_cast<uint32_t>(self.foundDevices.count);
      for (BLEFoundDevice *device in self.foundDevices) {
          if (copied == maxDevices) break;
          copy_cut(entries[copied].name, sizeof entries[copied].name, device.name.UTF8String);
          entries[copied].rssi = device.rssi;
          ++copied;
      }
    }];
    ble_log("Scan complete, found %u devices", found);
    return copied;
}

// Delegate methods; all run on the manager's queue.

- (void)centralManagerDidUpdateState:(CBCentralManager *)central {
    self.bluetoothStateKnown = YES;
    dispatch_semaphore_signal(_initSemaphore);
    int state = self.connectionState;
    if (central.state != CBManagerStatePoweredOn && state != BLE_STATE_IDLE &&
        state != BLE_STATE_READY) {
        self.connectionState = BLE_STATE_IDLE;
        self.lastError = BLE_MACOS_ERR_NOT_POWERED;
        dispatch_semaphore_signal(_connectSemaphore);
    }
}

- (void)centralManager:(CBCentralManager *)central
    didDiscoverPeripheral:(CBPeripheral *)peripheral
        advertisementData:(NSDictionary<NSString *, id> *)advertisementData
                     RSSI:(NSNumber *)RSSI {
    NSString *name = peripheral.name;
    if (!name) name = advertisementData[CBAdvertisementDataLocalNameKey];
    if (!name) return;
    if (self.scanOnlyMode) {
        if (!scan_name_wanted(name)) return;
        for (BLEFoundDevice *device in self.foundDevices)
            if ([device.name isEqualToString:name]) return;
        BLEFoundDevice *device = [[BLEFoundDevice alloc] init];
        device.name = name;
        device.rssi = scan_level(RSSI);
        [self.foundDevices addObject:device];
        return;
    }
    NSString *prefix = self.targetNamePrefix;
    if (self.connectionState != BLE_STATE_SEARCHING || !prefix || ![name hasPrefix:prefix]) return;
    [central stopScan];
    self.connectedPeripheral = peripheral;
    peripheral.delegate = self;
    self.connectionState = BLE_STATE_CONNECTING;
    ble_log("Found device: %s", name.UTF8String);
    [central connectPeripheral:peripheral options:nil];
}

- (void)centralManager:(CBCentralManager *)central didConnectPeripheral:(CBPeripheral *)peripheral {
    if (peripheral != self.connectedPeripheral) return;
    self.connectionState = BLE_STATE_RESOLVED;
    [peripheral discoverServices:@[ service_uuid() ]];
}

- (void)centralManager:(CBCentralManager *)central
    didFailToConnectPeripheral:(CBPeripheral *)peripheral
                         error:(NSError *)error {
    if (peripheral != self.connectedPeripheral) return;
    self.connectionState = BLE_STATE_IDLE;
    self.lastError = BLE_MACOS_ERR_CONNECT;
    if (ble_connect_callback_t cb = self.connectCallback) cb(BLE_STATE_IDLE, BLE_MACOS_ERR_CONNECT);
    dispatch_semaphore_signal(_connectSemaphore);
}

- (void)centralManager:(CBCentralManager *)central
    didDisconnectPeripheral:(CBPeripheral *)peripheral
                      error:(NSError *)error {
    if (peripheral != self.connectedPeripheral) return;
    self.txCharacteristic = nil;
    self.rxCharacteristic = nil;
    if (self.autoReconnect) {
        ble_log("Auto-reconnecting after pairing disconnect...");
        self.connectionState = BLE_STATE_CONNECTING;
        [central connectPeripheral:peripheral options:nil];
        return;
    }
    self.connectionState = BLE_STATE_IDLE;
    self.connectedPeripheral = nil;
    if (ble_connect_callback_t cb = self.connectCallback)
        cb(BLE_STATE_IDLE, error ? BLE_MACOS_ERR_NOT_READY : 0);
}

- (void)peripheral:(CBPeripheral *)peripheral didDiscoverServices:(NSError *)error {
    if (error) {
        self.lastError = BLE_MACOS_ERR_SERVICES;
        dispatch_semaphore_signal(_connectSemaphore);
        return;
    }
    for (CBService *service in peripheral.services) {
        if ([service.UUID isEqual:service_uuid()]) {
            [peripheral discoverCharacteristics:@[ rx_uuid(), tx_uuid() ] forService:service];
            return;
        }
    }
    self.lastError = BLE_MACOS_ERR_CHARACTERISTICS;
    dispatch_semaphore_signal(_connectSemaphore);
}

- (void)peripheral:(CBPeripheral *)peripheral
    didDiscoverCharacteristicsForService:(CBService *)service
                                   error:(NSError *)error {
    if (!error) {
        for (CBCharacteristic *characteristic in service.characteristics) {
            if ([characteristic.UUID isEqual:rx_uuid()]) {
                self.rxCharacteristic = characteristic;
                if (characteristic.properties & CBCharacteristicPropertyNotify)
                    [peripheral setNotifyValue:YES forCharacteristic:characteristic];
            } else if ([characteristic.UUID isEqual:tx_uuid()]) {
                self.txCharacteristic = characteristic;
            }
        }
    }
    if (error || !self.rxCharacteristic || !self.txCharacteristic) {
        self.lastError = BLE_MACOS_ERR_CHARACTERISTICS;
        dispatch_semaphore_signal(_connectSemaphore);
        return;
    }
    self.connectionState = BLE_STATE_READY;
    self.lastError = 0;
    if (ble_connect_callback_t cb = self.connectCallback) cb(BLE_STATE_READY, 0);
    dispatch_semaphore_signal(_connectSemaphore);
}

- (void)peripheral:(CBPeripheral *)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic *)characteristic
                              error:(NSError *)error {
    if (error || ![characteristic.UUID isEqual:rx_uuid()]) return;
    NSData *value = characteristic.value;
    NSUInteger length = value.length;
    if (length == 0) return;
    if (length > UINT16_MAX) length = UINT16_MAX;
    if (ble_data_callback_t cb = self.dataCallback)
        cb(self.dataContext, static_cast<const uint8_t *>(value.bytes),
           static_cast<uint16_t>(length));
}

- (void)peripheral:(CBPeripheral *)peripheral
    didWriteValueForCharacteristic:(CBCharacteristic *)characteristic
                             error:(NSError *)error {
    int result = error ? BLE_MACOS_ERR_WRITE : 0;
    self.writeResult = result;
    self.writeCompleted = YES;
    if (ble_write_callback_t cb = self.writeCallback) cb(result);
    dispatch_semaphore_signal(_writeSemaphore);
}

@end

namespace {

// Serialises init, deinit, open, close and scan. Never destroyed: a link dropped while the
// library unloads still closes through it.
std::mutex &g_manager_mutex = *new std::mutex;
// Guards only the reference, so that a write never waits for an open or a scan.
std::mutex &g_reference_mutex = *new std::mutex;
BLEManager *g_manager = nil;
// The data callback and its context for a manager yet to be made.
std::mutex &g_data_mutex = *new std::mutex;
ble_data_callback_t g_data_cb = nullptr;
void *g_data_context = nullptr;
std::atomic<ble_connect_callback_t> g_connect_cb{nullptr};
std::atomic<ble_write_callback_t> g_write_cb{nullptr};

BLEManager *current_manager() {
    std::lock_guard<std::mutex> lock(g_reference_mutex);
    return g_manager;
}

// The manager, made (and its first Bluetooth state awaited) when there is none. Called with
// the manager mutex held.
BLEManager *make_manager() {
    BLEManager *manager = current_manager();
    if (manager) return manager;
    manager = [[BLEManager alloc] init];
    {
        std::lock_guard<std::mutex> lock(g_data_mutex);
        ble_data_callback_t cb = g_data_cb;
        void *context = g_data_context;
        [manager onQueue:^{
          manager.dataCallback = cb;
          manager.dataContext = context;
        }];
    }
    manager.connectCallback = g_connect_cb.load();
    manager.writeCallback = g_write_cb.load();
    {
        std::lock_guard<std::mutex> lock(g_reference_mutex);
        g_manager = manager;
    }
    [manager waitForBluetoothState:STATE_WAIT_MS];
    return manager;
}

} // namespace

int ble_macos_init() {
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    make_manager();
    return 0;
}

void ble_macos_deinit() {
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    BLEManager *manager = nil;
    {
        std::lock_guard<std::mutex> reference(g_reference_mutex);
        manager = g_manager;
        g_manager = nil;
    }
    [manager close];
}

void ble_macos_set_connect_callback(ble_connect_callback_t cb) {
    g_connect_cb.store(cb);
    current_manager().connectCallback = cb;
}

void ble_macos_set_write_callback(ble_write_callback_t cb) {
    g_write_cb.store(cb);
    current_manager().writeCallback = cb;
}

void ble_macos_set_data_callback(ble_data_callback_t cb, void *context) {
    std::lock_guard<std::mutex> lock(g_data_mutex);
    g_data_cb = cb;
    g_data_context = context;
    // On the queue the notifications run on: once this returns, none reaches the old pair.
    if (BLEManager *manager = current_manager())
        [manager onQueue:^{
          manager.dataCallback = cb;
          manager.dataContext = context;
        }];
}

int ble_macos_open(const char *name_prefix, uint32_t timeout_ms) {
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    BLEManager *manager = current_manager();
    if (!manager) return BLE_MACOS_ERR_NOT_POWERED;
    NSString *prefix = [NSString stringWithUTF8String:name_prefix ? name_prefix : "N"];
    if (!prefix) return BLE_MACOS_ERR_CONNECT;
    return [manager openWithNamePrefix:prefix timeout:timeout_ms];
}

int ble_macos_close() {
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    [current_manager() close];
    return 0;
}

int ble_macos_write(const uint8_t *data, uint16_t len) {
    BLEManager *manager = current_manager();
    if (!manager) return BLE_MACOS_ERR_NOT_READY;
    return [manager writeData:data length:len];
}

int ble_macos_get_state() {
    BLEManager *manager = current_manager();
    return manager ? manager.connectionState : BLE_STATE_IDLE;
}

bool ble_macos_is_powered() {
    BLEManager *manager = current_manager();
    return manager && manager.centralManager.state == CBManagerStatePoweredOn;
}

int ble_macos_get_device_name(char *buffer, uint16_t size) {
    if (buffer && size) buffer[0] = '\0';
    CBPeripheral *peripheral = current_manager().connectedPeripheral;
    if (!peripheral) return BLE_MACOS_ERR_NOT_READY;
    NSString *name = peripheral.name;
    if (buffer && size && name) copy_cut(buffer, size, name.UTF8String);
    return 0;
}

uint32_t ble_macos_scan_devices(ble_scan_entry_t *entries, uint32_t max, uint32_t scan_ms) {
    if (!entries || max == 0) return 0;
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    return [make_manager() scanDevices:entries maxDevices:max timeout:scan_ms];
}

void ble_macos_set_resolve_wait_ms(uint32_t ms) {
    g_resolve_wait_ms.store(ms);
}
