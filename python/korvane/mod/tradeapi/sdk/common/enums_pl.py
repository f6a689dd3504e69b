"""Packet types of the local trading client protocol.

The number of a member is what travels in a frame header; ``PacketType(n)``
turns a header's number back into its member (``ValueError`` for any other
number).
"""
from enum import Enum


class PacketType(Enum):
    Request = 1
    Response = 2
    Push = 3
