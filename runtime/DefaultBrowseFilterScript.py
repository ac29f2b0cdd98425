# Browse filter: decides below which nodes of a page the browse goes on.
#
# inputArgument is the page as JSON text: "Parent", "FilterType" ("browse"), "Depth", "Nodes" and
# "Server". Answer with one boolean per entry of "Nodes" in the global `result`: true browses
# below that node. Top-level names of a script are not visible inside its functions and
# comprehensions; declare them global where those need them.
import json

# Skip the server's own diagnostics and type definitions; browse everything else.
skipped = ('Server', 'Types', 'Views')
page = json.loads(inputArgument)
global result
result = []
for node in page.get('Nodes', []):
    result.append(node.get('BrowseName', '') not in skipped)
