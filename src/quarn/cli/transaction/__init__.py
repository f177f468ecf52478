"""An update's own state, from the plan to a verified environment, in one place.

- `steps`: the one owner of an update's life (`Update`): the command tells it each step
  it enters; it writes the journal, keeps and drops the copies, and tells the report.
- `plan`: what the update changes beyond its pins, the check after the installation, and
  the restore's decisions (`Transaction`).
- `copies`: local copies of what the update removes or replaces, as wheels in the user's
  cache, and who owns each set of them.
- `journal`: the record on disk, beside the environment's lock, of an update that is
  changing the environment.
- `files`: how those files are written: whole, on disk, never through a link.
- `recovery`: what the next run does with a journal it finds.
"""
