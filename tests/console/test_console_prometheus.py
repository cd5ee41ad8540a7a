"""/metrics scraped by a real Prometheus, with the console's token, from a
gateway polling the simulator: its query API shows the line's request
counter rising; a simulator restarted on the same port counts a
reconnect."""

import json
import os
import time
import urllib.parse

from processes import Child, Workdir, free_port, get, need, start_gateway, start_simulator, wait_for

TOKEN = "scrape-me-42"


def query(prometheus, expression):
    status, body = get(f"http://127.0.0.1:{prometheus}/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
    assert status == 200, body
    return json.loads(body)["data"]["result"]


def test_prometheus_sees_the_line_request_counter_rising():
    work = Workdir()
    began = time.time()
    try:
        sim = start_simulator(work)
        # No broker: the gateway buffers, the metrics still move.
        config = f"""
[gateway]
id = "metered"
[broker]
url = "mqtt://127.0.0.1:{free_port()}"
[[line]]
name = "press"
port = "{sim.port_name}"
[[unit]]
name = "cpu1"
line = "press"
[[group]]
name = "fast"
interval_ms = 50
[[tag]]
name = "pressure"
address = "D300"
type = "int16"
group = "fast"
[console]
listen = "127.0.0.2:0"
token_file = "{work.file("token", TOKEN + chr(10))}"
"""
        gateway = start_gateway(work, "gateway", config)
        target = gateway.url[len("http://"):-1]
        scrape = work.file("prometheus.yml", f"""
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: talven
    metrics_path: /metrics
    authorization:
      credentials_file: {work.file("credentials", TOKEN)}
    static_configs:
      - targets: ["{target}"]
""")
        port = free_port()
        work.start(Child("prometheus", [need("prometheus"), "--config.file=" + scrape,
                                        "--storage.tsdb.path=" + os.path.join(work.path, "tsdb"),
                                        "--web.listen-address=127.0.0.1:" + str(port)], work.path))
        wait_for("prometheus ready", lambda: get(f"http://127.0.0.1:{port}/-/ready")[0] == 200, timeout=30)

        counter = 'talven_line_requests_total{job="talven",line="press"}'
        first = wait_for("a first sample", lambda: query(port, counter), timeout=30)
        first_value = float(first[0]["value"][1])
        later = wait_for("the counter rising", lambda: [r for r in query(port, counter)
                                                        if float(r["value"][1]) > first_value], timeout=30)
        assert float(later[0]["value"][1]) > first_value
        # The scrape itself was healthy and the histogram parsed.
        assert query(port, 'up{job="talven"}')[0]["value"][1] == "1"
        buckets = query(port, 'talven_line_round_trip_seconds_bucket{line="press",le="+Inf"}')
        assert float(buckets[0]["value"][1]) > 0
        started = float(query(port, "process_start_time_seconds")[0]["value"][1])
        assert began - 1 <= started <= time.time()

        # The controller goes away and comes back on the same port: the
        # line is down, then answers again.
        sim.stop()
        auth = {"Authorization": "Bearer " + TOKEN}
        reconnects = 'talven_line_reconnects_total{line="press"} '
        wait_for("the line down", lambda: 'talven_line_up{line="press"} 0' in get(gateway.url + "metrics", auth)[1])
        assert reconnects + "0" in get(gateway.url + "metrics", auth)[1]
        start_simulator(work, int(sim.port_name.rsplit(":", 1)[1]))
        wait_for("a reconnect", lambda: reconnects + "1" in get(gateway.url + "metrics", auth)[1], timeout=20)
    finally:
        work.close()
