"""Seeds demo nodes into the local database, once (a marker file remembers it).

The names are the kind that sort wrongly as text (pump-10 before pump-7, area-2-pump-10 before
area-2-pump-9, sensor-100 before sensor-99), plus one without a number. They are inserted in no
particular order, so that no order seen later comes from the insertion. Removing the marker seeds
again: the demo nodes are replaced, other nodes are left alone.

    seed_demo.py MONGO_URI MARKER_FILE
"""
import os
import re
import sys

from pymongo import MongoClient

DEMO = [
    # the first six are the nodes of earlier local runs, under the same identifiers
    "pump-7", "pump-12", "pump-1", "valve-3", "area-2-pump-10", "gateway",
    "pump-10", "pump-2", "pump-9", "pump-11", "pump-3", "pump-8", "pump-4", "pump-6", "pump-5",
    "valve-10", "valve-2", "valve-1", "valve-11",
    "area-2-pump-9", "area-2-pump-1", "area-10-pump-2", "area-2-pump-2",
    "sensor-100", "sensor-9", "sensor-1000", "sensor-10", "sensor-99",
    "fan-20", "fan-3", "fan-1",
]


def node_type(name):
    """pump-7 -> pump, area-2-pump-10 -> pump, gateway -> gateway."""
    return re.sub(r"-\d+$", "", name).rsplit("-", 1)[-1]


def main():
    uri, marker = sys.argv[1], sys.argv[2]
    if os.path.exists(marker):
        return
    client = MongoClient(uri, serverSelectionTimeoutMS=30000)
    nodes = client["nimbrel"]["node"]
    for i, name in enumerate(DEMO, start=1):
        # Identifiers are stored as text: the refresh task matches _id as text.
        node = {"_id": f"demo-{i}", "name": name, "type": node_type(name)}
        nodes.replace_one({"_id": node["_id"]}, node, upsert=True)
    client.close()
    open(marker, "w").close()
    print(f"seeded {len(DEMO)} demo nodes into nimbrel.node")


if __name__ == "__main__":
    main()
