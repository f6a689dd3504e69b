"""Stand-in for ``korvane.mod.velto.event_func``: the mod's event functions.

The platform's companion registers the run's event listeners; this one
registers none. ``EventFunc.instances`` keeps every companion made, in order.
"""


class EventFunc(object):
    instances = []

    def __init__(self, env):
        self._env = env
        self.register_calls = 0
        EventFunc.instances.append(self)

    def register_event(self):
        self.register_calls += 1
