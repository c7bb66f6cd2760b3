'''BlueZ mock with VCIs reachable over GATT, for python3-dbusmock (--template this file).

Builds on the stock bluez5 template. Each VCI added with AddVci is a device with service FFF0,
a notify characteristic FFF1 and a write characteristic FFF2. While the device is connected
the mock holds a TCP connection to a simulated VCI: written bytes go to it, its answers come
back as notifications. SetFault switches the failures a BLE stack can show.
'''
import socket

import dbus
from gi.repository import GLib

from dbusmock import mockobject
from dbusmock.templates import bluez5
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  (the stock methods get registered)

GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHRC_IFACE = 'org.bluez.GattCharacteristic1'
SERVICE_UUID = '0000fff0-0000-1000-8000-00805f9b34fb'
RX_UUID = '0000FFF1-0000-1000-8000-00805F9B34FB'  # upper case: UUIDs compare without case
TX_UUID = '0000fff2-0000-1000-8000-00805f9b34fb'
NOTIFY_CHUNK = 244

# Failure switches (name -> int, 0 or absent is off):
#   discovery_fails  StartDiscovery raises
#   connect_fails    Device1.Connect raises
#   never_resolves   Connect leaves ServicesResolved false
#   no_tx            AddVci leaves the write characteristic out
#   notify_refused   StartNotify raises
#   write_fails_at   the n-th WriteValue from now raises (1 = the next one)
#   mtu              MTU of the write characteristic added from now; 0 = no MTU property
faults = {}
links = {}    # device path -> (socket to the simulated VCI, its watch)
written = []  # every chunk written, in order


def _fail(name):
    raise dbus.exceptions.DBusException('Simulated failure', name='org.bluez.Error.' + name)


def _start_discovery(adapter):
    if faults.get('discovery_fails'):
        _fail('NotReady')
    adapter.UpdateProperties(bluez5.ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})


def _stop_discovery(adapter):
    adapter.UpdateProperties(bluez5.ADAPTER_IFACE, {'Discovering': dbus.Boolean(False)})


def _drop_link(path, in_watch=False):
    link = links.pop(path, None)
    if link is not None:
        if not in_watch:
            GLib.source_remove(link[1])
        link[0].close()


def _set_connected(device, on, resolved):
    device.connected = on
    device.UpdateProperties(bluez5.DEVICE_IFACE, {'Connected': dbus.Boolean(on),
                                                  'ServicesResolved': dbus.Boolean(resolved)})


def _receive(device, sock):
    try:
        data = sock.recv(65536)
    except OSError:
        data = b''
    if not data:  # the simulated VCI went away: the device drops the link
        _drop_link(device.path, in_watch=True)
        _set_connected(device, False, False)
        return False
    rx = mockobject.objects.get(getattr(device, 'rx_path', ''))
    if rx is not None and rx.props[GATT_CHRC_IFACE]['Notifying']:
        for i in range(0, len(data), NOTIFY_CHUNK):
            rx.UpdateProperties(GATT_CHRC_IFACE, {'Value': dbus.Array(data[i:i + NOTIFY_CHUNK], signature='y')})
    return True


def _connect(device):
    if faults.get('connect_fails'):
        _fail('Failed')
    target = getattr(device, 'vci', None)
    if target is not None and device.path not in links:
        sock = socket.create_connection(target, timeout=2)
        sock.setblocking(False)
        watch = GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                  lambda *_: _receive(device, sock))
        links[device.path] = (sock, watch)
    _set_connected(device, True, not faults.get('never_resolves'))


def _disconnect(device):
    _drop_link(device.path)
    _set_connected(device, False, False)


def load(mock, parameters):
    for path in list(links):
        _drop_link(path)
    faults.clear()
    written.clear()
    # AddAdapter and AddDevice bind these module globals when they run.
    bluez5.StartDiscovery = _start_discovery
    bluez5.StopDiscovery = _stop_discovery
    bluez5.Connect = _connect
    bluez5.Disconnect = _disconnect
    bluez5.load(mock, parameters)


def _write_value(chrc, value, _options):
    at = faults.get('write_fails_at', 0)
    if at:
        faults['write_fails_at'] = at - 1
        if at == 1:
            _fail('Failed')
    data = bytes(value)
    written.append(data)
    link = links.get(chrc.device_path)
    if link is not None:
        sock = link[0]
        sock.setblocking(True)
        sock.sendall(data)
        sock.setblocking(False)


def _start_notify(chrc):
    if faults.get('notify_refused'):
        _fail('NotPermitted')
    chrc.UpdateProperties(GATT_CHRC_IFACE, {'Notifying': dbus.Boolean(True)})


def _stop_notify(chrc):
    chrc.UpdateProperties(GATT_CHRC_IFACE, {'Notifying': dbus.Boolean(False)})


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='ssssq', out_signature='o')
def AddVci(self, adapter, address, name, vci_host, vci_port):
    '''Adds a VCI named `name`; a connect reaches the simulated VCI at vci_host:vci_port
    (no VCI when vci_host is empty). Returns the device path.'''
    device_path = bluez5.AddDevice(self, adapter, address, name)
    device = mockobject.objects[device_path]
    device.vci = (str(vci_host), int(vci_port)) if vci_host else None
    svc = device_path + '/service0010'
    self.AddObject(svc, GATT_SERVICE_IFACE, {
        'UUID': dbus.String(SERVICE_UUID), 'Primary': dbus.Boolean(True),
        'Device': dbus.ObjectPath(device_path), 'Includes': dbus.Array([], signature='o')}, [])
    chars = [(svc + '/char0011', RX_UUID, ['notify'])]
    if not faults.get('no_tx'):
        chars.append((svc + '/char0014', TX_UUID, ['write', 'write-without-response']))
    for path, uuid, flags in chars:
        props = {'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(svc),
                 'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False),
                 'Flags': dbus.Array(flags, signature='s')}
        if uuid == TX_UUID and faults.get('mtu'):
            props['MTU'] = dbus.UInt16(faults['mtu'])
        self.AddObject(path, GATT_CHRC_IFACE, props, [
            ('WriteValue', 'aya{sv}', '', _write_value),
            ('StartNotify', '', '', _start_notify),
            ('StopNotify', '', '', _stop_notify)])
        mockobject.objects[path].device_path = device_path
    device.rx_path = chars[0][0]
    for path in [svc] + [c[0] for c in chars]:
        self.object_manager_emit_added(path)
    return dbus.ObjectPath(device_path)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='si', out_signature='')
def SetFault(self, name, value):
    '''Switches one failure (see the list at the top); 0 switches it off.'''
    faults[name] = value


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(self, adapter, on):
    '''Switches an adapter's power.'''
    mockobject.objects['/org/bluez/' + adapter].UpdateProperties(
        bluez5.ADAPTER_IFACE, {'Powered': dbus.Boolean(on)})


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='oay', out_signature='')
def Notify(self, chrc_path, value):
    '''The peripheral sends a notification with these bytes (also an empty one).'''
    mockobject.objects[chrc_path].UpdateProperties(GATT_CHRC_IFACE, {'Value': dbus.Array(bytes(value), signature='y')})


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='', out_signature='aay')
def TakeWritten(self):
    '''Every chunk written since the last call, in order.'''
    out = [dbus.ByteArray(c) for c in written]
    written.clear()
    return dbus.Array(out, signature='ay')
