# Variable selection: decides which variables of a page are logged.
#
# inputArgument is the page as JSON text: "Parent", "NumberOfExistingVariables", "FilterType"
# ("selectVariable"), "Depth", "Nodes", "Server" and "VariableGroup". Answer with the node objects
# to file in the global `result`, each with "Selected" set to the decision; settings such as
# "SamplingInterval" or "GroupId" may be changed on the way. globalVariables['totalVariables']
# holds the number of variables known so far.
#
# This default selects every row of the page.
import json

page = json.loads(inputArgument)
global result
result = []
for node in page.get('Nodes', []):
    node['Selected'] = True
    result.append(node)
