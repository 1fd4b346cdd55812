"""Seeds a few demo nodes into the local database, once (a marker file remembers it)."""
import os
import sys

from pymongo import MongoClient

uri, marker = sys.argv[1], sys.argv[2]
if os.path.exists(marker):
    sys.exit(0)
client = MongoClient(uri, serverSelectionTimeoutMS=30000)
nodes = client["nimbrel"]["node"]
demo = ["pump-7", "pump-12", "pump-1", "valve-3", "area-2-pump-10", "gateway"]
for i, name in enumerate(demo, start=1):
    # Identifiers are stored as text: the refresh task matches _id as text.
    nodes.replace_one({"_id": f"demo-{i}"}, {"_id": f"demo-{i}", "name": name}, upsert=True)
open(marker, "w").close()
print(f"seeded {len(demo)} demo nodes into nimbrel.node")
