# Variable un-selection: marks every variable of a page as not selected, so that the variables
# already logged from this part of the address space are deleted when the browse is applied.
import json

page = json.loads(inputArgument)
global result
result = []
for node in page.get('Nodes', []):
    node['Selected'] = False
    result.append(node)
