"""Stand-in for ``korvane.mod.velto.kafka_output``: the run's Kafka output.

Keeps its arguments, connects nowhere and registers nothing.
``KafkaOutput.instances`` keeps every output made, in order.
"""


class KafkaOutput(object):
    instances = []

    def __init__(self, env, daily_last_event, daily_collect_trade, style):
        self._env = env
        self.daily_last_event = daily_last_event
        self.daily_collect_trade = daily_collect_trade
        self.style = style
        self.register_calls = 0
        KafkaOutput.instances.append(self)

    def register_event(self):
        self.register_calls += 1
