# Browse filter: decides below which nodes of a page the browse goes on.
#
# inputArgument is the page as JSON text: "Parent", "FilterType" ("browse"), "Depth", "Nodes" and
# "Server". Answer with one boolean per entry of "Nodes" in the global `result`: true browses
# below that node. Top-level names of a script are not visible inside its functions and
# comprehensions; declare them global where those need them.
#
# This default browses below every node; return False for a node to leave its part of the
# address space out (for example the server's own "Server" object).
import json

page = json.loads(inputArgument)
global result
result = []
for node in page.get('Nodes', []):
    result.append(True)
