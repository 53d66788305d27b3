import { Command } from "cmdk";
import { Check, ChevronsUpDown } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";

import { Button } from "./ui/Button";
import { cn } from "./ui/cn";
import { Popover, PopoverContent, PopoverTrigger } from "./ui/Popover";

export interface ComboboxOption {
  value: string;
  label: string;
}

export interface ComboboxProps {
  options: ComboboxOption[];
  value?: string | null;
  onChange(value: string): void;
  placeholder?: string;
  searchPlaceholder?: string;
  emptyText?: string;
  onSearch?(text: string): void;
  disabled?: boolean;
  // The trigger's id, for a label that names the picker.
  id?: string;
}

// A searchable single-choice picker.
export function Combobox({
  options,
  value,
  onChange,
  placeholder = "Select an option...",
  searchPlaceholder = "Search...",
  emptyText = "No option found.",
  onSearch,
  disabled = false,
  id,
}: ComboboxProps) {
  const [open, setOpen] = useState(false);
  const [searchText, setSearchText] = useState("");
  const [selected, setSelected] = useState<ComboboxOption | undefined>(undefined);

  // The owner is told about each change of the search text (and once at creation), not about
  // each new callback it renders with: that would ask again.
  const onSearchRef = useRef(onSearch);
  onSearchRef.current = onSearch;
  useEffect(() => {
    onSearchRef.current?.(searchText);
  }, [searchText]);

  // Follows the value given from outside; a chosen option that left the list keeps its label,
  // and one chosen here is not undone before the owner's value follows it.
  useEffect(() => {
    setSelected((current) => ((value ?? undefined) !== current?.value ? options.find((o) => o.value === value) : current));
  }, [value, options]);

  const remaining = useMemo(() => {
    const needle = searchText.toLowerCase();
    return options.filter((o) => o.label.toLowerCase().includes(needle));
  }, [options, searchText]);

  const pick = (option: ComboboxOption) => {
    onChange(option.value);
    setSelected(option);
    setOpen(false);
    setSearchText("");
  };

  return (
    <Popover open={open} onOpenChange={(next) => !disabled && setOpen(next)}>
      <PopoverTrigger asChild>
        {/* One line whatever the name: a name longer than the picker is cut with an ellipsis
            (the list below shows it whole), so a long name never makes the dialog taller. Text
            is inset as in a text field. */}
        <Button
          id={id}
          variant="outline"
          role="combobox"
          aria-expanded={open}
          disabled={disabled}
          className="w-full justify-between px-3 font-normal"
        >
          <span className="min-w-0 truncate text-left">{selected ? selected.label : placeholder}</span>
          <ChevronsUpDown className="opacity-50" />
        </Button>
      </PopoverTrigger>
      {/* At least as wide as the trigger and as wide as the names need, up to the window's width
          (kept inside it); a name longer than that wraps instead of being cut. */}
      <PopoverContent collisionPadding={8} className="w-max max-w-[calc(100vw-1rem)] min-w-[var(--radix-popover-trigger-width)]">
        <Command shouldFilter={false}>
          <Command.Input
            value={searchText}
            onValueChange={setSearchText}
            placeholder={searchPlaceholder}
            className="h-9 w-full border-b bg-transparent px-3 text-sm outline-none placeholder:text-muted-foreground"
          />
          <Command.List className="max-h-56 overflow-y-auto p-1">
            {remaining.length === 0 && <div className="py-4 text-center text-sm text-muted-foreground">{emptyText}</div>}
            <Command.Group>
              {remaining.map((option) => (
                <Command.Item
                  key={option.value}
                  value={option.value}
                  onSelect={() => pick(option)}
                  className="flex cursor-pointer items-center gap-2 rounded-sm px-2 py-1.5 text-sm data-[selected=true]:bg-accent"
                >
                  <Check className={cn("size-4 shrink-0", option.value === value ? "opacity-100" : "opacity-0")} />
                  <span className="min-w-0 [overflow-wrap:anywhere]">{option.label}</span>
                </Command.Item>
              ))}
            </Command.Group>
          </Command.List>
        </Command>
      </PopoverContent>
    </Popover>
  );
}
