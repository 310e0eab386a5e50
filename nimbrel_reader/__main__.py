"""python -m nimbrel_reader: the command line."""

from nimbrel_reader.cli import main

raise SystemExit(main())
