"""Stand-in for ``vlquant.events``: event kinds, events and the event bus."""
import enum


class EVENT(enum.Enum):
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    TICK = "tick"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"


class Event(object):
    """An event of one kind; keyword arguments become its attributes."""

    def __init__(self, event_type, **attrs):
        self.event_type = event_type
        self.__dict__.update(attrs)


class EventBus(object):
    """Listeners per event kind, called in order with the event; results are ignored."""

    def __init__(self):
        self._listeners = {}

    def add_listener(self, event_type, listener):
        self._listeners.setdefault(event_type, []).append(listener)

    def prepend_listener(self, event_type, listener):
        self._listeners.setdefault(event_type, []).insert(0, listener)

    def listeners(self, event_type):
        return list(self._listeners.get(event_type, ()))

    def publish_event(self, event):
        for listener in self.listeners(event.event_type):
            listener(event)
