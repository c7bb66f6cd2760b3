"""The j2534vk pass-thru library from Python: the J2534 calls (Device, Channel, Message) and,
in j2534vk.canbus, a python-can bus registered as the "j2534vk" interface."""
from .api import Channel, Device, J2534Error, Message
from .constants import (ConnectFlag, FilterType, Ioctl, Param, Protocol, RxStatus, Status,
                        TxFlag)

__all__ = ["Channel", "ConnectFlag", "Device", "FilterType", "Ioctl", "J2534Error", "Message",
           "Param", "Protocol", "RxStatus", "Status", "TxFlag"]
